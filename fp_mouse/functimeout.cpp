#include "functimeout.h"

ThreadPool_btl::ThreadPool_btl(int workers) {
    for (int i = 0; i < workers; ++i) m_workers.emplace_back(ThreadWorker{i, this});
}

ThreadPool_btl::~ThreadPool_btl() {
    // A joinable std::thread would end the process when destroyed.
    stop();
}

void ThreadPool_btl::stop() {
    {
        // Set under the mutex so that a worker about to wait sees it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true);
        m_cond.notify_all();
    }
    for (std::thread& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
    m_tasks.clear();
}

void ThreadPool_btl::ThreadWorker::operator()() {
    LOGD("threadpool [%d]: enter.\n", id);
    while (!pool->m_stop.load()) {
        std::function<void()> task;
        bool taken = false;
        {
            std::unique_lock<std::mutex> lock(pool->m_mutex);
            LOGD("threadpool [%d]: waiting task\n", id);
            pool->m_cond.wait(lock, [this] { return pool->m_stop.load() || !pool->m_tasks.empty(); });
            // Taken even when the stop ended the wait: a task queued at that
            // moment still runs, so its submitter gets an answer.
            taken = pool->m_tasks.pop(task);
        }
        if (taken) {
            LOGD("threadpool [%d]: excuting work... \n", id);
            task();
            LOGD("threadpool [%d]: work done. \n", id);
        }
    }
    LOGD("threadpool [%d]: exit.\n", id);
}
