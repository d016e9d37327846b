// The request pool of one FingePrint: two workers that run request tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "functimeout.h"

struct RequestTask {
    int (*fn)(void* owner, std::string cmd, std::string request) = nullptr;
    void* owner = nullptr;
    std::string request;
    std::string cmd;
};

class ThreadPool {
public:
    explicit ThreadPool(int workers = 2);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void add_task(RequestTask task);
    // Number of tasks being run (entries of _queue_num).
    size_t busy();
    // Sets the stop flag, wakes the workers and joins them; while_waiting runs
    // every 50 ms until the workers have ended (the owner uses it to repeat
    // the sensor cancel, so that no worker stays blocked in a sensor wait).
    void stop(const std::function<void()>& while_waiting = {});
    bool stopping() const { return m_stop.load(); }

    // Number of the task that the calling worker runs; 0 off the pool.
    // Tasks are numbered from 1 in the order workers take them.
    static uint64_t current_seq();
    // True while a task taken before `seq` is running. The capture stop
    // waits only for earlier tasks that are not stops (count_stops false);
    // every other request also waits for an earlier stop, which resets the
    // sensor state it would use. Waits only go towards earlier tasks, so
    // they cannot form a cycle.
    bool earlier_running(uint64_t seq, bool count_stops = false);

    LockedQueue<int> _queue_num;

    // Tests only: run by a worker that has finished a task, between the two
    // steps that uncount it. Left empty by the service.
    static void (*s_uncount_hook)();

private:
    struct ThreadWorker {
        int id;
        ThreadPool* pool;
        void operator()();
    };

    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    LockedQueue<RequestTask> m_tasks;
    std::mutex m_running_mutex;
    std::map<uint64_t, bool> m_running;  // task number -> is "req_stopCapture"
    uint64_t m_next_seq = 1;
    std::atomic<int> m_live_workers{0};
};
