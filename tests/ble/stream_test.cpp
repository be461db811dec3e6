/*
 * Exercises the event stream: a source buffers pushed values up to an optional capacity and fans
 * them out to every subscribed receiver. Each receiver pulls values with an awaitable next, a
 * bounded next_for, or a non-blocking try_next. close ends every receiver after its buffered
 * values and ends later subscribers at once, while end_current ends only the current ones. The
 * tests also check that a wait abandoned by cancellation or a lost race leaves the stream usable
 * and keeps a value that arrives at the deadline.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "ble/stream.h"
#include "support/eventually.h"
#include "support/run_coro.h"

namespace corvalt::ble {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using corvalt::testing::CoroRunner;

TEST(Stream, DeliversInOrderThenEndsAfterBufferedValues) {
    CoroRunner run;
    StreamSource<int> source;
    auto stream = source.subscribe(run.executor());
    // All five values and the close are queued before any wait, so the receiver drains the buffer
    // first and only then sees the end.
    for (int i = 0; i < 5; ++i) source.push(i);
    source.close();
    source.push(99);  // after the end: never delivered
    auto got = run.run([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await stream.next()) out.push_back(*v);
        // stays ended
        if (co_await stream.next()) out.push_back(-1);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    // A receiver that subscribes after the end ends at once.
    auto late = source.subscribe(run.executor());
    // late.next() completes with an empty optional, since the source was closed before this
    // receiver subscribed.
    EXPECT_FALSE(run.run(late.next()).has_value());
}

// A full buffer costs the newest values, never the producer's progress or the order.
TEST(Stream, FullBufferDropsAndCounts) {
    CoroRunner run;
    // With capacity 2, pushes 1 and 2 fill the buffer while 3 and 4 are dropped and counted, so
    // dropped() is 2.
    StreamSource<int> source(2);
    auto stream = source.subscribe(run.executor());
    for (int i = 1; i <= 4; ++i) source.push(i);
    EXPECT_EQ(source.dropped(), 2u);
    EXPECT_EQ(stream.try_next(), std::optional<int>(1));
    // try_next freed one slot by taking 1, so 5 fits behind 2 and the remaining order is 2, 5.
    source.push(5);
    source.close();
    auto rest = run.run([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await stream.next()) out.push_back(*v);
        co_return out;
    }());
    EXPECT_EQ(rest, (std::vector<int>{2, 5}));
    EXPECT_TRUE(stream.finished());
}

TEST(Stream, FansOutAndForgetsDroppedReceivers) {
    CoroRunner run;
    StreamSource<int> source;
    auto a = source.subscribe(run.executor());
    {
        // Destroying a receiver unregisters it from the source, so the count falls back to 1 when
        // this block ends and the push below reaches only a.
        auto b = source.subscribe(run.executor());
        EXPECT_EQ(source.receiver_count(), 2u);
    }
    EXPECT_EQ(source.receiver_count(), 1u);
    source.push(7);
    EXPECT_EQ(run.run(a.next()), std::optional<int>(7));
}

// A wait that loses against a timer is abandoned cleanly, and the stream keeps working.
TEST(Stream, WaitRacedAgainstTimerIsCancelledCleanly) {
    CoroRunner run;
    StreamSource<int> source;
    auto stream = source.subscribe(run.executor());
    auto outcome = run.run([&]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // Nothing is pushed, so the 20 ms timer wins and the || operator cancels the pending next.
        // Index 1 is the timer's alternative.
        auto r = co_await (stream.next() || t.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);
    // This value is pushed after the cancelled wait. If that wait were still registered it could
    // take the value, and the second wait would run into its 30 s bound instead of returning 3.
    source.push(3);
    auto second = run.run([&]() -> asio::awaitable<std::optional<int>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 30s);
        auto r = co_await (stream.next() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(r);
        co_return std::nullopt;
    }());
    EXPECT_EQ(second, std::optional<int>(3));
}

TEST(Stream, BoundedWaitTellsValueEndAndTimeout) {
    CoroRunner run;
    StreamSource<int> source;
    auto stream = source.subscribe(run.executor());
    source.push(1);
    auto got = run.run([&]() -> asio::awaitable<std::string> {
        std::string out;
        // next_for has three outcomes: a value; no value with timed_out set at the deadline; or no
        // value without timed_out once the stream has ended. The string records which one
        // occurred.
        auto a = co_await stream.next_for(30s);  // buffered: no wait
        out += a.value ? std::to_string(*a.value) : "-";
        auto b = co_await stream.next_for(10ms);  // nothing comes
        out += b.timed_out && !b.value ? "|timeout" : "|?";
        // The push and the close happen inside the coroutine, so the next two waits see the value
        // and then the end without waiting.
        source.push(2);
        source.close();
        auto c = co_await stream.next_for(30s);
        out += c.value ? "|" + std::to_string(*c.value) : "|-";
        auto d = co_await stream.next_for(30s);
        out += !d.value && !d.timed_out ? "|ended" : "|?";
        co_return out;
    }());
    EXPECT_EQ(got, "1|timeout|2|ended");
}

TEST(Stream, WaitEndsWhenSourceEndsMeanwhile) {
    CoroRunner run;
    StreamSource<int> source;
    auto stream = source.subscribe(run.executor());
    // start runs the wait on the runner and returns a future. eventually polls until the receiver
    // is actually parked, so end_current meets a pending wait rather than one not yet begun.
    auto fut = run.start(stream.next());
    ASSERT_TRUE(corvalt::testing::eventually([&] { return stream.waiting(); }));
    source.end_current();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(fut.get().has_value());
    // end_current keeps the source open for new receivers
    auto again = source.subscribe(run.executor());
    source.push(1);
    EXPECT_EQ(run.run(again.next()), std::optional<int>(1));
}

TEST(Stream, ExplicitCancellationThrowsAborted) {
    CoroRunner run;
    StreamSource<int> source;
    auto stream = source.subscribe(run.executor());
    asio::cancellation_signal signal;
    std::promise<std::string> result;
    // The completion handler receives the wait's exception. A terminal cancellation must surface
    // as a system_error carrying operation_aborted, and any other error text is reported as is.
    asio::co_spawn(run.executor(), stream.next(),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                           try {
                               if (e) std::rethrow_exception(e);
                               result.set_value("value");
                           } catch (const asio::system_error& err) {
                               result.set_value(err.code() == asio::error::operation_aborted
                                                    ? "aborted"
                                                    : err.what());
                           }
                       }));
    ASSERT_TRUE(corvalt::testing::eventually([&] { return stream.waiting(); }));
    // The emit is posted so that it runs on the executor the wait runs on, not on the test thread.
    asio::post(run.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "aborted");
}

// A value that arrives in the same turn as the wait's time-out must not vanish with the
// abandoned wait: the scan loop waits like this for every advertisement, the reply wait
// for every notification. One thread and a handler that holds it past both deadlines put
// the push and the time-out into the same turn, the time-out's completion first.
TEST(Stream, ValueArrivingWithTheTimeoutIsKeptForTheNextWait) {
    using Wait = std::function<asio::awaitable<std::optional<int>>(EventStream<int>&)>;
    // Both ways of waiting with a deadline are run through the same scenario.
    const std::vector<std::pair<std::string, Wait>> forms = {
        {"next_for",
         [](EventStream<int>& s) -> asio::awaitable<std::optional<int>> {
             auto r = co_await s.next_for(20ms);
             co_return r.value;
         }},
        {"next || timer",
         [](EventStream<int>& s) -> asio::awaitable<std::optional<int>> {
             asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
             auto r = co_await (s.next() || t.async_wait(asio::use_awaitable));
             if (r.index() == 0) co_return std::get<0>(r);
             co_return std::nullopt;
         }},
    };
    for (const auto& [name, wait] : forms) {
        SCOPED_TRACE(name);
        asio::io_context ctx;
        StreamSource<int> source;
        auto stream = source.subscribe();
        // All timers share one io_context thread. The blocker fires at 2 ms and sleeps 80 ms, so
        // by the time it returns the pusher's 10 ms and the wait's 20 ms have both expired, and
        // their completions run back to back.
        asio::steady_timer pusher(ctx, 10ms);
        pusher.async_wait([&](asio::error_code) { source.push(7); });
        asio::steady_timer blocker(ctx, 2ms);
        blocker.async_wait([](asio::error_code) { std::this_thread::sleep_for(80ms); });
        std::vector<std::optional<int>> got;
        asio::co_spawn(
            ctx,
            [&, w = wait]() -> asio::awaitable<void> {
                got.push_back(co_await w(stream));
                // If the first wait gave up without 7, a second wait must find 7 in the buffer.
                // Either way the last result must be 7.
                if (!got.back()) got.push_back(co_await w(stream));
            },
            asio::detached);
        ctx.run();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), std::optional<int>(7));
    }
}

}  // namespace
}  // namespace corvalt::ble
