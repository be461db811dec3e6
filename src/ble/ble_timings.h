// Every delay, retry count and time-out of the collection run and the GATT exchanges in
// one place. The defaults are the product's; tests shrink them so a retry or a time-out
// path runs in milliseconds. The reply time-outs are named in whole seconds in the
// time-out texts the user sees.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvalt::ble {

struct BleTimings {
    using ms = std::chrono::milliseconds;

    // Scan event loop: longest wait for an event before the stop flag is looked at again.
    ms scan_event_wait{550};
    // Longest wait of a new run's scan task for the previous run's task to end.
    ms previous_run_wait{5'000};

    // Initialisation worker.
    ms worker_tick{250};
    std::uint64_t retry_ticks = 30;
    ms prewarm_wait{60'000};

    // GATT session layer.
    unsigned resolve_tries = 15;
    ms resolve_sleep{150};
    ms rediscover_wait{300};
    ms reconnect_wait{250};    // characteristics still missing after discovery
    ms resubscribe_wait{250};  // subscription lost with the session

    // Reply time-outs of the text commands.
    ms set_date_timeout{12'000};
    ms get_name_timeout{8'000};
    ms set_name_timeout{12'000};
    ms flash_led_timeout{20'000};
};

}  // namespace corvalt::ble
