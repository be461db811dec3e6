/*
 * Keeps bounded windows of recent GATT timing samples and initialisation durations and condenses
 * them into the report that a dispatcher command answers. Every method here takes the mutex with a
 * single try, so a busy lock drops a sample or yields an all-zero report instead of waiting. An
 * initialisation is timed by pairing mark_init_started with record_init_finished for the same
 * identifier, and the finish consumes the start. Each window holds at most kCapacity entries and
 * drops its oldest entry first.
 */
#include "ble/metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/dispatcher.h"

namespace corvalt::ble {

// The duration is split into whole seconds and the sub-second remainder; the seconds are scaled by
// 1000 and the remainder is truncated to milliseconds, so 2.0037 s gives 2000 + 3 = 2003.
std::uint64_t elapsed_ms(MonoInstant start, MonoInstant end) {
    if (end < start) return 0;
    auto d = end - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

Json BleConnectionMetricsReport::to_json() const {
    Json j = Json::object();
    j["gattSampleCount"] = gatt_sample_count;
    j["initSampleCount"] = init_sample_count;
    j["avgResolveMs"] = avg_resolve_ms;
    j["avgConnectMs"] = avg_connect_ms;
    j["avgDiscoverMs"] = avg_discover_ms;
    j["avgSetupMs"] = avg_setup_ms;
    j["avgGattTotalMs"] = avg_gatt_total_ms;
    j["p95GattTotalMs"] = p95_gatt_total_ms;
    // An absent average becomes JSON null rather than 0. It is absent when no initialisation was
    // recorded or when the report met a busy lock.
    j["avgInitTotalMs"] = avg_init_total_ms ? Json(*avg_init_total_ms) : Json(nullptr);
    j["discoverSkipRatePct"] = discover_skip_rate_pct;
    return j;
}

void BleConnectionMetrics::record_gatt(const GattTimingSample& sample) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Once the window is full, each new sample evicts the oldest one: the 65th sample pushes out
    // the first.
    if (gatt_samples_.size() >= kCapacity) gatt_samples_.pop_front();
    gatt_samples_.push_back(sample);
}

void BleConnectionMetrics::mark_init_started(const std::string& id) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // A second start for the same identifier before its finish overwrites the earlier instant.
    init_starts_[id] = clock_();
}

// The start is looked up and erased in one locked step, and the clock is read outside the lock.
// The duration is then stored under a second try; if that try fails, the caller still gets the
// duration but the window does not. A busy first try leaves the start in place, and it also
// returns none, just as a missing start does.
std::optional<std::uint64_t> BleConnectionMetrics::record_init_finished(const std::string& id) {
    MonoInstant started;
    {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        auto it = init_starts_.find(id);
        if (it == init_starts_.end()) return std::nullopt;
        started = it->second;
        init_starts_.erase(it);
    }
    const std::uint64_t ms = elapsed_ms(started, clock_());
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return ms;
    if (init_durations_.size() >= kCapacity) init_durations_.pop_front();
    init_durations_.push_back(ms);
    return ms;
}

BleConnectionMetricsReport BleConnectionMetrics::report() const {
    BleConnectionMetricsReport r;
    std::unique_lock lock(mutex_, std::try_to_lock);
    // A busy lock returns the default report: zero counts and averages, and no initialisation
    // average.
    if (!lock.owns_lock()) return r;
    const std::uint64_t n = gatt_samples_.size();
    r.gatt_sample_count = n;
    if (n > 0) {
        std::uint64_t resolve = 0, connect = 0, discover = 0, setup = 0, total = 0, skipped = 0;
        std::vector<std::uint64_t> totals;
        totals.reserve(n);
        for (const auto& s : gatt_samples_) {
            resolve += s.resolve_ms;
            connect += s.connect_ms;
            discover += s.discover_ms;
            setup += s.setup_ms;
            total += s.total_ms;
            skipped += s.discover_skipped ? 1 : 0;
            totals.push_back(s.total_ms);
        }
        // The averages use integer division and truncate, so totals of 10, 11 and 11 average to
        // 10.
        r.avg_resolve_ms = resolve / n;
        r.avg_connect_ms = connect / n;
        r.avg_discover_ms = discover / n;
        r.avg_setup_ms = setup / n;
        r.avg_gatt_total_ms = total / n;
        // The percentage truncates: 2 skipped out of 3 samples gives 66.
        r.discover_skip_rate_pct = static_cast<std::uint8_t>(skipped * 100 / n);
        std::sort(totals.begin(), totals.end());
        // This is the nearest-rank 95th percentile over the sorted totals, with index = ceil(0.95
        // n) - 1 clamped to the window. For n = 10 the rank is 10 and the largest total is picked;
        // for n = 64, ceil(60.8) = 61 picks index 60.
        auto rank = static_cast<std::uint64_t>(std::ceil(0.95 * static_cast<double>(n)));
        std::uint64_t index = std::min<std::uint64_t>(n - 1, std::max<std::uint64_t>(rank, 1) - 1);
        r.p95_gatt_total_ms = totals[index];
    }
    r.init_sample_count = init_durations_.size();
    if (!init_durations_.empty()) {
        std::uint64_t sum = 0;
        for (auto d : init_durations_) sum += d;
        r.avg_init_total_ms = sum / init_durations_.size();
    }
    return r;
}

void register_ble_metrics_command(Dispatcher& dispatcher,
                                  std::shared_ptr<BleConnectionMetrics> metrics) {
    // The lambda captures the shared pointer by value, which keeps the metrics object alive as
    // long as the lambda exists; the command's arguments are ignored.
    dispatcher.add("ble_get_connection_metrics",
                   [metrics](const CommandArgs&) -> CommandResult {
                       return metrics->report().to_json();
                   });
}

}  // namespace corvalt::ble
