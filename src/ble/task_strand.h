// Where the BLE service's tasks run: each on a strand of its own over the runtime's pool.
// The two sides of `wait || timer` are separate handlers; on a bare pool they can run at
// the same moment on two threads, and then one side's cancellation of the other races with
// that side's own completion (asio's cancellation slots are not thread-safe). On a strand
// the sides take turns, while separate tasks still run in parallel.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvalt::ble {

// A new strand over the pool behind `executor`; never one nested in the caller's strand,
// which would make every task wait for every other.
inline asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
    using PoolStrand = asio::strand<asio::io_context::executor_type>;
    using AnyStrand = asio::strand<asio::any_io_executor>;
    if (auto* s = executor.target<PoolStrand>()) return asio::make_strand(s->get_inner_executor());
    if (auto* s = executor.target<AnyStrand>()) return own_strand(s->get_inner_executor());
    return asio::make_strand(executor);
}

// Runs `work` on a strand of its own and hands back its outcome.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> work) {
    co_return co_await asio::co_spawn(own_strand(co_await asio::this_coro::executor),
                                      std::move(work), asio::use_awaitable);
}

}  // namespace corvalt::ble
