// Timings of recent GATT exchanges and device initialisations, kept in memory across
// collection runs and condensed into the report of ble_get_connection_metrics. Every
// operation only tries the lock once: a writer that meets a busy lock drops its sample,
// and a report that meets it answers zeros, so no caller ever waits here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace corvalt {
class Dispatcher;
}

namespace corvalt::ble {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

// Whole milliseconds from start to end, truncated; 0 when the clock went backwards.
std::uint64_t elapsed_ms(MonoInstant start, MonoInstant end);

struct GattTimingSample {
    std::uint64_t resolve_ms = 0;
    std::uint64_t connect_ms = 0;
    std::uint64_t discover_ms = 0;
    std::uint64_t setup_ms = 0;
    std::uint64_t total_ms = 0;
    bool discover_skipped = false;
};

struct BleConnectionMetricsReport {
    std::uint64_t gatt_sample_count = 0;
    std::uint64_t init_sample_count = 0;
    std::uint64_t avg_resolve_ms = 0;
    std::uint64_t avg_connect_ms = 0;
    std::uint64_t avg_discover_ms = 0;
    std::uint64_t avg_setup_ms = 0;
    std::uint64_t avg_gatt_total_ms = 0;
    std::uint64_t p95_gatt_total_ms = 0;
    std::optional<std::uint64_t> avg_init_total_ms;
    std::uint8_t discover_skip_rate_pct = 0;

    Json to_json() const;
    bool operator==(const BleConnectionMetricsReport&) const = default;
};

class BleConnectionMetrics {
public:
    static constexpr std::size_t kCapacity = 64;
    using Clock = std::function<MonoInstant()>;

    explicit BleConnectionMetrics(Clock clock = [] { return MonoClock::now(); })
        : clock_(std::move(clock)) {}

    void record_gatt(const GattTimingSample& sample);
    void mark_init_started(const std::string& id);
    std::optional<std::uint64_t> record_init_finished(const std::string& id);
    BleConnectionMetricsReport report() const;

    // Holds the lock as a writer in progress would; for tests of the busy paths.
    std::unique_lock<std::mutex> hold_for_test() const { return std::unique_lock(mutex_); }

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::deque<GattTimingSample> gatt_samples_;
    std::deque<std::uint64_t> init_durations_;
    std::map<std::string, MonoInstant> init_starts_;
};

// Adds `ble_get_connection_metrics` (synchronous, no argument) answering the report.
void register_ble_metrics_command(Dispatcher& dispatcher,
                                  std::shared_ptr<BleConnectionMetrics> metrics);

}  // namespace corvalt::ble
