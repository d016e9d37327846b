#include "functimeout2.h"

#include <chrono>
#include <exception>

#include "logger.h"

namespace {
// Number of the task that this worker thread runs; 0 between tasks.
thread_local uint64_t t_current_seq = 0;

const char* const kStopCapture = "req_stopCapture";
}  // namespace

void (*ThreadPool::s_uncount_hook)() = nullptr;

ThreadPool::ThreadPool(int workers) {
    m_live_workers.store(workers);
    for (int i = 0; i < workers; ++i) m_workers.emplace_back(ThreadWorker{i, this});
}

ThreadPool::~ThreadPool() {
    stop();
    _queue_num.clear();
    m_tasks.clear();
}

void ThreadPool::add_task(RequestTask task) {
    m_tasks.push(std::move(task));
    // Passing through m_mutex orders the push before a worker's test of the
    // queue or after its wait began, so the wake-up cannot fall between them.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_one();
}

size_t ThreadPool::busy() { return _queue_num.size(); }

void ThreadPool::stop(const std::function<void()>& while_waiting) {
    m_stop.store(true);
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();

    // A worker may be blocked in a sensor wait; the owner's callback gets
    // another chance to end it every 50 ms until both workers are out.
    auto next_call = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (m_live_workers.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= next_call && m_live_workers.load() > 0) {
            if (while_waiting) while_waiting();
            next_call += std::chrono::milliseconds(50);
        }
    }
    for (auto& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
}

uint64_t ThreadPool::current_seq() { return t_current_seq; }

bool ThreadPool::earlier_running(uint64_t seq, bool count_stops) {
    std::lock_guard<std::mutex> lock(m_running_mutex);
    for (const auto& entry : m_running) {
        if (entry.first >= seq) break;
        if (count_stops || !entry.second) return true;
    }
    return false;
}

void ThreadPool::ThreadWorker::operator()() {
    LOGD("threadpool [%d]: enter.\n", id);
    for (;;) {
        if (pool->m_stop.load()) {
            LOGD("threadpool [%d]: exit.\n", id);
            break;
        }
        RequestTask task;
        bool taken = false;
        uint64_t seq = 0;
        {
            std::unique_lock<std::mutex> lock(pool->m_mutex);
            LOGD("threadpool [%d]: waiting task\n", id);
            pool->m_cond.wait(lock, [this] { return pool->m_stop.load() || !pool->m_tasks.empty(); });
            taken = pool->m_tasks.pop(task);
            if (taken) {
                // Numbered in the order of taking: the turn rule follows it.
                std::lock_guard<std::mutex> running(pool->m_running_mutex);
                seq = pool->m_next_seq++;
                pool->m_running[seq] = task.cmd == kStopCapture;
            }
        }
        if (!taken) continue;

        LOGD("threadpool [%d]: excuting work... \n", id);
        pool->_queue_num.push(0);
        LOGD("size _queue_num =%d\n", static_cast<int>(pool->_queue_num.size()));
        t_current_seq = seq;
        try {
            task.fn(task.owner, task.cmd, task.request);
        } catch (const std::exception& e) {
            // One failed request must not end the service.
            LOGE("request task failed: %s\n", e.what());
        } catch (...) {
            LOGE("request task failed\n");
        }
        t_current_seq = 0;
        // Uncounted for intake first: were the turn rule to let the next
        // request run while this finished task still counted for intake, a
        // client that waited for each answer could find two entries and have
        // its request dropped.
        int entry = 0;
        pool->_queue_num.pop(entry);
        LOGD("pop size _queue_num =%d\n", static_cast<int>(pool->_queue_num.size()));
        if (s_uncount_hook != nullptr) s_uncount_hook();
        {
            std::lock_guard<std::mutex> running(pool->m_running_mutex);
            pool->m_running.erase(seq);
        }
        LOGD("threadpool [%d]: work done. \n", id);
    }
    pool->m_live_workers.fetch_sub(1);
}
