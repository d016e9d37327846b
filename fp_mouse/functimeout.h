// Timed sensor calls: a mutex-guarded queue, and a one-worker pool that runs a
// blocking vendor wait while its caller counts down in one-second slices and
// cancels the sensor operation when the count-down runs out.
//
//   ThreadPool_btl pool;          // worker starts at once
//   int rc = pool.submit(30, fp_enroll_timedwait_Kestal, &info, 0);
//   pool.stop();                  // before the pool is destroyed
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bf63160_api.h"
#include "logger.h"

// First-in-first-out queue; every operation holds the lock for its whole run.
template <typename T>
class LockedQueue {
public:
    LockedQueue() = default;
    ~LockedQueue() { clear(); }
    LockedQueue(const LockedQueue&) = delete;
    LockedQueue& operator=(const LockedQueue&) = delete;

    void push(T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(value));
    }

    // False when empty; else moves the front element into out and removes it.
    bool pop(T& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.empty();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_queue.empty()) m_queue.pop_front();
    }

private:
    std::deque<T> m_queue;
    mutable std::mutex m_mutex;
};

class ThreadPool_btl {
public:
    explicit ThreadPool_btl(int workers = 1);
    // Stops the workers if the owner has not done so already.
    ~ThreadPool_btl();
    ThreadPool_btl(const ThreadPool_btl&) = delete;
    ThreadPool_btl& operator=(const ThreadPool_btl&) = delete;

    // Runs fn(record, value) on the worker and waits for it, counting down
    // from `seconds` once a second; fp_cancel is called once, when the count
    // reaches 0, and the wait goes on until fn returns. Returns -1000 when
    // the count stands at exactly 0 at that moment, else fn's result. An
    // exception thrown by fn is rethrown here; a pool already stopped throws
    // std::future_error (broken_promise), since nothing would run the call.
    template <typename F, typename R>
    int submit(int seconds, F fn, R* record, int value);

    // Sets the stop flag, wakes every worker and joins it. A worker finishes
    // the task it is running first; tasks still queued after the join are
    // dropped, which releases their submitters with broken_promise.
    void stop();
    // True once stop() has set the flag (tests only: they order a stop
    // before the end of a running task).
    bool stopping() const { return m_stop.load(); }

private:
    struct ThreadWorker {
        int id;
        ThreadPool_btl* pool;
        void operator()();
    };

    std::atomic<bool> m_stop{false};
    LockedQueue<std::function<void()>> m_tasks;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

template <typename F, typename R>
int ThreadPool_btl::submit(int seconds, F fn, R* record, int value) {
    // std::function needs a copyable target; the task itself is move-only.
    auto task = std::make_shared<std::packaged_task<int()>>(
        [fn, record, value]() -> int { return fn(record, value); });
    std::future<int> result = task->get_future();
    {
        // Pushing and notifying under the pool mutex: a worker between its
        // test of the queue and its wait cannot miss the task.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop.load()) throw std::future_error(std::future_errc::broken_promise);
        // The queue holds the only reference: a task dropped unrun breaks
        // its promise, which releases this caller.
        m_tasks.push([task = std::move(task)]() { (*task)(); });
        m_cond.notify_one();
    }

    int count = seconds;
    while (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        LOGD("timeout =>%d\n", count);
        --count;
        if (count == 0) fp_cancel();
    }
    int ret = result.get();
    // Only a call that came back within the second after the cancel counts as
    // the time-out; a later return reports what the call itself said.
    if (count == 0) ret = -1000;
    LOGD("ready! end =>%d\n", ret);
    return ret;
}
