/*
 * Tests BleConnectionMetrics. It keeps a rolling window of GATT timing samples and init-start
 * marks keyed by id, and its report gives truncated means, a 95th percentile and a discover-skip
 * rate. When its lock is busy, writes are dropped and reads answer zeros. A dispatcher command
 * returns the report as JSON.
 */
#include <gtest/gtest.h>

#include "ble/metrics.h"
#include <asio/io_context.hpp>

#include "core/dispatcher.h"

namespace corvalt::ble {
namespace {

// Builds a sample with only total_ms set and every other field left at its default.
GattTimingSample total(std::uint64_t t) {
    GattTimingSample s;
    s.total_ms = t;
    return s;
}

TEST(Metrics, EmptyReportJson) {
    BleConnectionMetrics m;
    // With no samples every average is 0, except the init average, which is null.
    EXPECT_EQ(to_json_text(m.report().to_json()),
              R"({"gattSampleCount":0,"initSampleCount":0,"avgResolveMs":0,"avgConnectMs":0,)"
              R"("avgDiscoverMs":0,"avgSetupMs":0,"avgGattTotalMs":0,"p95GattTotalMs":0,)"
              R"("avgInitTotalMs":null,"discoverSkipRatePct":0})");
}

TEST(Metrics, PercentilePosition) {
    struct Case {
        std::uint64_t n;
        std::uint64_t p95;  // totals are 1..n, shuffled in
    };
    // Each expected value is the ceil(0.95·n)-th smallest total. For example, n=20 gives ceil(19)
    // = 19, n=21 gives ceil(19.95) = 20, and n=64 gives ceil(60.8) = 61.
    const Case cases[] = {{1, 1}, {2, 2}, {10, 10}, {19, 19}, {20, 19}, {21, 20}, {40, 38}, {64, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        BleConnectionMetrics m;
        // descending insertion proves the values are sorted before picking
        for (std::uint64_t i = c.n; i >= 1; --i) m.record_gatt(total(i));
        EXPECT_EQ(m.report().p95_gatt_total_ms, c.p95);
    }
    BleConnectionMetrics one;
    one.record_gatt(total(120));
    EXPECT_EQ(one.report().p95_gatt_total_ms, 120u);
}

TEST(Metrics, MeansAndSkipRateTruncate) {
    BleConnectionMetrics m;
    // The field values trace to truncated means: resolve (1+2+2)/3 = 1, discover (0+7+8)/3 = 5,
    // total (100+101+103)/3 = 101. The skip flag is set in one sample of three, so the rate is 33.
    m.record_gatt({1, 10, 0, 5, 100, true});
    m.record_gatt({2, 11, 7, 6, 101, false});
    m.record_gatt({2, 12, 8, 7, 103, false});
    auto r = m.report();
    EXPECT_EQ(r.gatt_sample_count, 3u);
    EXPECT_EQ(r.avg_resolve_ms, 1u);
    EXPECT_EQ(r.avg_connect_ms, 11u);
    EXPECT_EQ(r.avg_discover_ms, 5u);
    EXPECT_EQ(r.avg_setup_ms, 6u);
    EXPECT_EQ(r.avg_gatt_total_ms, 101u);
    EXPECT_EQ(r.discover_skip_rate_pct, 33u);
    EXPECT_FALSE(r.avg_init_total_ms.has_value());
}

TEST(Metrics, RingKeepsTheLast64) {
    BleConnectionMetrics m;
    // the first sample is much larger, so its presence would show in the mean
    m.record_gatt(total(1'000'000));
    // The 65th sample evicts the first, so the window holds 64 samples averaging exactly 10.
    for (int i = 0; i < 64; ++i) m.record_gatt(total(10));
    auto r = m.report();
    EXPECT_EQ(r.gatt_sample_count, 64u);
    EXPECT_EQ(r.avg_gatt_total_ms, 10u);
}

TEST(Metrics, InitDurationsFromTheLatestMark) {
    MonoInstant now{};
    // An injected clock makes the durations exact.
    BleConnectionMetrics m([&] { return now; });
    m.mark_init_started("a");
    now += std::chrono::milliseconds(500);
    m.mark_init_started("a");  // a new attempt replaces the start
    now += std::chrono::microseconds(100'999);
    // Only the second mark counts: 100.999 ms truncates to 100. Finishing consumes the mark, so a
    // repeat call, like a call for an id never marked, gives nullopt.
    EXPECT_EQ(m.record_init_finished("a"), std::optional<std::uint64_t>(100));
    EXPECT_EQ(m.record_init_finished("a"), std::nullopt);
    EXPECT_EQ(m.record_init_finished("never"), std::nullopt);
    m.mark_init_started("b");
    now += std::chrono::milliseconds(101);
    EXPECT_EQ(m.record_init_finished("b"), std::optional<std::uint64_t>(101));
    auto r = m.report();
    EXPECT_EQ(r.init_sample_count, 2u);
    // The mean of 100 and 101 truncates to 100.
    EXPECT_EQ(r.avg_init_total_ms, std::optional<std::uint64_t>(100));
    EXPECT_EQ(r.gatt_sample_count, 0u);
    // a clock that went backwards counts as 0
    m.mark_init_started("c");
    now -= std::chrono::seconds(5);
    EXPECT_EQ(m.record_init_finished("c"), std::optional<std::uint64_t>(0));
}

TEST(Metrics, BusyLockAnswersZerosAndDropsWrites) {
    BleConnectionMetrics m;
    m.record_gatt(total(50));
    m.mark_init_started("a");
    {
        // While the lock is held, report answers a default report and writes are dropped.
        // record_init_finished gives nullopt without consuming the mark for "a", which is why that
        // mark still finishes afterwards.
        auto held = m.hold_for_test();
        EXPECT_EQ(m.report(), BleConnectionMetricsReport{});
        m.record_gatt(total(70));                   // dropped
        EXPECT_EQ(m.record_init_finished("a"), std::nullopt);
        m.mark_init_started("b");                   // dropped
    }
    auto r = m.report();
    EXPECT_EQ(r.gatt_sample_count, 1u);
    EXPECT_EQ(r.avg_gatt_total_ms, 50u);
    EXPECT_EQ(m.record_init_finished("b"), std::nullopt);
    EXPECT_TRUE(m.record_init_finished("a").has_value());  // its mark survived
}

TEST(Metrics, CommandAnswersTheReport) {
    asio::io_context ctx;
    Dispatcher d(ctx.get_executor());
    auto metrics = std::make_shared<BleConnectionMetrics>();
    metrics->record_gatt({3, 4, 5, 6, 7, false});
    register_ble_metrics_command(d, metrics);
    std::optional<CommandResult> answer;
    ASSERT_TRUE(d.invoke("ble_get_connection_metrics", CommandPayload{},
                         [&](CommandResult r) { answer = std::move(r); }));
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ((**answer)["gattSampleCount"], 1);
    EXPECT_EQ((**answer)["p95GattTotalMs"], 7);
    EXPECT_TRUE((**answer)["avgInitTotalMs"].is_null());
}

}  // namespace
}  // namespace corvalt::ble
