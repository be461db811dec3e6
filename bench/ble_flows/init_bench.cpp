// Measures the time from ble_start_scan to the last "device-init-ready" for N counters on
// the fake BlueZ whose connects and replies are slow, and prints it beside the lower
// bound: the sum of the fake's delays over the exchanges that initialisation needs (one
// connect per counter, made by its prewarm, and two replies: clock and name). GATT work is
// serialised by the gate, so nothing can beat that sum; the worker's tick before every
// attempt adds its fixed share on top.
//
//   ble_flows_init_bench [counters=10] [connect_ms=300] [reply_ms=200]
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ble/ble_services.h"
#include "ble/bluez/bluez_central.h"
#include "ble/scan_task.h"
#include "core/runtime.h"
#include "support/private_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

class TimingSink : public corvalt::EventSink {
  public:
    explicit TimingSink(std::size_t expected) : expected_(expected) {}
    bool emit(std::string_view event, const corvalt::Json&) override {
        if (event != "device-init-ready") return true;
        std::lock_guard lock(mutex_);
        ++ready_;
        last_ = Clock::now();
        if (ready_ >= expected_) done_.notify_all();
        return true;
    }
    bool wait(std::chrono::seconds guard) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, guard, [&] { return ready_ >= expected_; });
    }
    Clock::time_point last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::size_t ready() {
        std::lock_guard lock(mutex_);
        return ready_;
    }

  private:
    std::size_t expected_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t ready_ = 0;
    Clock::time_point last_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace corvalt;
    const int counters = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connect_ms = argc > 2 ? std::atoi(argv[2]) : 300;
    const int reply_ms = argc > 3 ? std::atoi(argv[3]) : 200;

    testing::PrivateBus bus;
    bus.start_fake_bluez({"--counters", std::to_string(counters), "--names", "Wheel-",
                          "--interval-ms", "100", "--fault",
                          "connect_delay_ms=" + std::to_string(connect_ms), "--fault",
                          "reply_delay_ms=" + std::to_string(reply_ms)});

    Runtime runtime(4);
    TimingSink sink(static_cast<std::size_t>(counters));
    ble::BleServices services = ble::BleServices::create_states();
    services.events = &sink;
    services.central = ble::bluez::make_bluez_central();
    auto shared = std::make_shared<const ble::BleServices>(services);

    const auto start = Clock::now();
    asio::co_spawn(runtime.executor(), ble::ble_start_scan(shared), asio::use_future).get();
    const bool all =
        sink.wait(std::chrono::seconds(30 + counters * (connect_ms + 2 * reply_ms) / 100));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(sink.last() - start).count();
    services.running->stop();

    const long long delays = static_cast<long long>(counters) * (connect_ms + 2 * reply_ms);
    const long long ticks = static_cast<long long>(counters) * services.timings.worker_tick.count();
    fmt::print("counters initialised:          {} of {}\n", sink.ready(), counters);
    fmt::print("start to last device-init-ready: {} ms\n", all ? elapsed : -1);
    fmt::print("sum of the fake's delays:        {} ms  (ratio {:.2f})\n", delays,
               all ? static_cast<double>(elapsed) / static_cast<double>(delays) : 0.0);
    fmt::print("  plus one worker tick each:     {} ms  (ratio {:.2f})\n", delays + ticks,
               all ? static_cast<double>(elapsed) / static_cast<double>(delays + ticks) : 0.0);
    runtime.stop();
    return all ? 0 : 1;
}
