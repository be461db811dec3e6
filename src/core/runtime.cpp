/*
 * Starts the worker threads that run the shared io_context. The work guard keeps run() from
 * returning while no task is queued, so the pool stays up until stop().
 */
#include "core/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "core/diag.h"

namespace corvalt {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
    // Zero is raised to one, so the context always has a thread running it.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    // run() returns normally only after a stop or when no work remains. An
                    // exception that escapes a handler lands in a catch, and the loop then calls
                    // run() again.
                    ctx_.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the whole pool down with it.
                    diag::warn("runtime: task failed: {}", e.what());
                } catch (...) {
                    diag::warn("runtime: task failed with an unknown exception");
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // Releasing the guard and then stopping the context makes every run() return, so the joins
    // that follow can finish.
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvalt
