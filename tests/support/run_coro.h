// Runs one coroutine to completion for a test, on a private io_context with a few threads
// (so code that hops between threads is exercised as on the real runtime), and hands back
// its value or rethrows its exception.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvalt::testing {

// The future's value, waiting at most `guard`; a hang becomes a failure rather than a
// stuck test run (it is not a timing assertion).
template <class T>
T get_within(std::future<T>& future, std::chrono::seconds guard = std::chrono::seconds(60)) {
    if (future.wait_for(guard) != std::future_status::ready)
        throw std::runtime_error("no answer within the guard");
    return future.get();
}
template <class T>
T get_within(std::future<T>&& future, std::chrono::seconds guard = std::chrono::seconds(60)) {
    return get_within(future, guard);
}

class CoroRunner {
public:
    explicit CoroRunner(unsigned threads = 2) : guard_(asio::make_work_guard(ctx_)) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~CoroRunner() {
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }
    CoroRunner(const CoroRunner&) = delete;
    CoroRunner& operator=(const CoroRunner&) = delete;

    asio::io_context& context() { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Waits for the coroutine; a generous guard turns a hang into a failure instead of a
    // stuck test run (it is not a timing assertion).
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::seconds guard = std::chrono::seconds(60)) {
        return get_within(start(std::move(aw)), guard);
    }

    // Each coroutine on a strand of its own, as the service runs its tasks.
    template <class T>
    std::future<T> start(asio::awaitable<T> aw) {
        return asio::co_spawn(asio::make_strand(ctx_), std::move(aw), asio::use_future);
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace corvalt::testing
