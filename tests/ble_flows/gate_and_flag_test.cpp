/*
 * Exercises the concurrency pieces the BLE flows rely on, each on its own without the flow
 * fixture. GattGate admits queued lockers one at a time in request order, and a guard frees it
 * even during unwinding. CompletionSignal wakes every waiter on fire, lets later waits pass at
 * once and survives a cancelled wait. ScanRunningFlag hands out one generation per run, so a stale
 * run's finish cannot end a newer one.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "ble/gatt_gate.h"
#include "ble/scan_flag.h"
#include "flows_fixture.h"

namespace corvalt::ble::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(GattGate, AdmitsWaitersInTheOrderTheyAsked) {
    CoroRunner run(4);
    auto gate = GattGate::create();
    // Held from the start so all six waiters queue before any of them gets in.
    GateGuard first = gate->try_lock();
    ASSERT_TRUE(first.owns());

    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
        done.push_back(run.start([](std::shared_ptr<GattGate> g, int i, std::mutex& m,
                                    std::vector<int>& order, std::atomic<int>& inside,
                                    std::atomic<int>& max_inside) -> asio::awaitable<void> {
            GateGuard guard = co_await g->lock();
            int now = ++inside;
            int prev = max_inside.load();
            // Raises max_inside to now unless a larger value is already there;
            // compare_exchange_weak reloads prev on failure, so the loop retries against the
            // current maximum.
            while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
            }
            {
                std::lock_guard lock(m);
                order.push_back(i);
            }
            // Staying inside for 1 ms lets another waiter overlap if the gate ever admitted two at
            // once, and max_inside would then read 2 or more.
            co_await co_sleep(1ms);
            --inside;
        }(gate, i, m, order, inside, max_inside)));
        // Each waiter is queued before the next one asks.
        ASSERT_TRUE(eventually([&] { return gate->waiting() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_TRUE(gate->locked());
    first.unlock();
    for (auto& f : done) get_within(f);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_FALSE(gate->locked());
}

TEST(GattGate, GuardGivesTheGateBackWhenAnExceptionUnwindsIt) {
    CoroRunner run(2);
    auto gate = GattGate::create();
    // The guard's destructor runs as the exception unwinds the coroutine, and run.run rethrows the
    // exception here.
    EXPECT_THROW(run.run([](std::shared_ptr<GattGate> g) -> asio::awaitable<void> {
        GateGuard guard = co_await g->lock();
        throw std::runtime_error("task failed");
    }(gate)),
                 std::runtime_error);
    EXPECT_FALSE(gate->locked());
    EXPECT_TRUE(gate->try_lock().owns());
}

TEST(CompletionSignal, WakesEveryWaiterAndLaterWaitsEndAtOnce) {
    CoroRunner run(4);
    auto signal = CompletionSignal::create();
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(
            run.start([](std::shared_ptr<CompletionSignal> s) -> asio::awaitable<void> {
                co_await s->wait();
            }(signal)));
    ASSERT_TRUE(eventually([&] { return signal->waiting() == 3; }));
    // None of the three waiters finishes before fire.
    for (auto& w : waiters) EXPECT_NE(w.wait_for(0s), std::future_status::ready);
    signal->fire();
    for (auto& w : waiters) get_within(w);
    EXPECT_EQ(signal->waiting(), 0u);
    // After fire, a fresh wait returns at once; otherwise run.run would not return.
    run.run([](std::shared_ptr<CompletionSignal> s) -> asio::awaitable<void> {
        co_await s->wait();
    }(signal));
}

TEST(CompletionSignal, CancelledWaitLeavesTheSignalUsable) {
    CoroRunner run(2);
    auto signal = CompletionSignal::create();
    bool timed_out = run.run([](std::shared_ptr<CompletionSignal> s) -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The timer wins the race after 10 ms and the signal's wait is cancelled; index 1 is the
        // timer's result.
        auto r = co_await (s->wait() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }(signal));
    EXPECT_TRUE(timed_out);
    // A wait started after the cancelled one is still woken by fire.
    auto late = run.start([](std::shared_ptr<CompletionSignal> s) -> asio::awaitable<void> {
        co_await s->wait();
    }(signal));
    signal->fire();
    get_within(late);
}

TEST(ScanRunningFlag, GenerationsKeepRunsApart) {
    ScanRunningFlag flag;
    EXPECT_FALSE(flag.running());
    EXPECT_FALSE(flag.stop());  // idle: nothing to stop

    auto g1 = flag.try_start();
    ASSERT_TRUE(g1);
    EXPECT_FALSE(flag.try_start());  // only one of two starts wins
    EXPECT_TRUE(flag.is_current(*g1));

    EXPECT_TRUE(flag.stop());
    // stop makes the old generation stale at once, even before any new start.
    EXPECT_FALSE(flag.is_current(*g1));
    auto g2 = flag.try_start();
    ASSERT_TRUE(g2);
    EXPECT_NE(*g1, *g2);
    EXPECT_FALSE(flag.is_current(*g1));  // the old run's task and worker see a stop

    flag.finish(*g1);  // the old task ending late must not end the new run
    EXPECT_TRUE(flag.running());
    EXPECT_TRUE(flag.is_current(*g2));

    flag.finish(*g2);  // a run whose stream ended clears the flag itself
    EXPECT_FALSE(flag.running());
    EXPECT_TRUE(flag.try_start());
}

TEST(ScanRunningFlag, ConcurrentStartsSpawnExactlyOneRun) {
    ScanRunningFlag flag;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Eight threads race on one idle flag, and only one try_start may succeed.
            if (flag.try_start()) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace corvalt::ble::testing
