#include "ble/ble_timings.h"

#include <gtest/gtest.h>

namespace corvalt::ble {
namespace {

using namespace std::chrono_literals;

// The product's own timings. Every other test shrinks them to run fast, so this is the one
// place where a changed default shows.
TEST(BleTimings, ProductDefaults) {
    const BleTimings t;
    struct Row {
        const char* name;
        std::chrono::milliseconds value;
        std::chrono::milliseconds expected;
    };
    const Row rows[] = {
        {"clock reply time-out", t.set_date_timeout, 12s},
        {"name reply time-out", t.get_name_timeout, 8s},
        {"rename reply time-out", t.set_name_timeout, 12s},
        {"flash reply time-out", t.flash_led_timeout, 20s},
        {"worker tick", t.worker_tick, 250ms},
        {"prewarm bound", t.prewarm_wait, 60s},
        {"scan event wait", t.scan_event_wait, 550ms},
        {"previous run wait", t.previous_run_wait, 5s},
        {"sleep between resolve tries", t.resolve_sleep, 150ms},
        {"wait before the second discovery", t.rediscover_wait, 300ms},
        {"wait before a reconnect", t.reconnect_wait, 250ms},
        {"wait before a resubscribe", t.resubscribe_wait, 250ms},
    };
    for (const auto& r : rows) EXPECT_EQ(r.value, r.expected) << r.name;
    EXPECT_EQ(t.retry_ticks, 30u);
    EXPECT_EQ(t.resolve_tries, 15u);
}

}  // namespace
}  // namespace corvalt::ble
