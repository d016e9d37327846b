#include "event_dispatcher.h"

namespace sim {

void EventDispatcher::set_callback(fp_event_callback callback, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    user_ = user;
}

void EventDispatcher::emit(int event) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (callback_ == nullptr) return;
    if (std::this_thread::get_id() == thread_) {
        // A callback that raises an event itself cannot wait for its own thread.
        const fp_event_callback callback = callback_;
        void* const user = user_;
        lock.unlock();
        callback(user, event);
        return;
    }
    if (stopping_) return;
    const uint64_t ticket = ++posted_;
    queue_.push_back({event, ticket});
    changed_.notify_all();
    changed_.wait(lock, [&] { return delivered_ >= ticket || finished_; });
}

void EventDispatcher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    thread_ = std::this_thread::get_id();
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        const Pending next = queue_.front();
        queue_.pop_front();
        const fp_event_callback callback = callback_;
        void* const user = user_;
        // The callback calls back into the library (fp_cancel), so no lock
        // of ours may be held while it runs.
        lock.unlock();
        if (callback != nullptr) callback(user, next.event);
        lock.lock();
        delivered_ = next.ticket;
        changed_.notify_all();
    }
    finished_ = true;
    thread_ = std::thread::id();
    changed_.notify_all();
}

void EventDispatcher::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

}  // namespace sim
