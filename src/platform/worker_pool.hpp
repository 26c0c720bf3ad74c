// The worker pool of the asynchronous runtime: command bodies run here as
// detached tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qsp {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = 0);  // 0: one per core, at least 4
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts a task without waiting for it.
    void spawn(std::function<void()> task);

    // The process-wide pool used by the command road.
    static WorkerPool& global();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace qsp
