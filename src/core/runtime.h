// The asynchronous runtime: one io_context run by a small pool of threads. Asynchronous
// commands and background tasks are coroutines spawned on it. It outlives every task that
// is spawned on it; stopping it abandons the tasks that are still waiting.
#pragma once

#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace corvalt {

class Runtime {
public:
    explicit Runtime(unsigned threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ctx_; }
    asio::io_context::executor_type executor() { return ctx_.get_executor(); }

    // Ends the pool: pending tasks are dropped, running handlers finish first.
    void stop();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Suspends the calling coroutine for d on its own executor; cancellable like any timer wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace corvalt
