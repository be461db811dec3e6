// How much of a core the advertisement path costs: the fake BlueZ advertises N counters
// every interval on a private bus; this process receives the manufacturer-data events
// through the BlueZ backend on a single-threaded runtime and decodes each counter payload.
// It prints the fake's emission rate, the decoded rate, this process's CPU time as a share
// of one core, and the cost of the same number of bare AES-128 block decryptions.
//
//   ble_adv_throughput [counters=50] [interval_ms=100] [seconds=10]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "ble/bluez/bluez_central.h"
#include "support/private_bus.h"
#include "tallo/tallo.h"

using namespace corvalt;
using namespace asio::experimental::awaitable_operators;

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Counts {
    std::uint64_t events = 0;
    std::uint64_t decoded = 0;
    std::uint64_t checksum = 0;
};

asio::awaitable<void> consume(std::shared_ptr<ble::Adapter> adapter, std::chrono::seconds span,
                              Counts& counts, double& cpu_used, double& wall_used,
                              const std::function<void()>& at_start) {
    auto events = *(co_await adapter->events());
    co_await adapter->start_scan(ble::ScanFilter{});
    auto ex = co_await asio::this_coro::executor;
    // Let the stream settle (devices appear) before measuring.
    asio::steady_timer warm(ex, std::chrono::seconds(1));
    co_await warm.async_wait(asio::use_awaitable);
    while (events.try_next()) {
    }
    at_start();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + span;
    asio::steady_timer t(ex);
    for (;;) {
        // Take what is already buffered without arming a timer: a timer per event costs
        // more than the decoding.
        auto ev = events.try_next();
        if (!ev) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            t.expires_at(deadline);
            auto r = co_await (events.next() || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) break;
            ev = std::get<0>(std::move(r));
            if (!ev) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        ++counts.events;
        if (auto* m = std::get_if<ble::ManufacturerDataAdvertisement>(&*ev)) {
            auto it = m->manufacturer_data.find(tallo::kTalloCompanyId);
            if (it != m->manufacturer_data.end() && it->second.size() >= 16) {
                auto reading = tallo::try_parse_encrypted_blob(std::span(it->second).first(16));
                if (reading) {
                    ++counts.decoded;
                    counts.checksum += reading->laps_today;
                }
            }
        }
    }
    cpu_used = cpu_seconds() - cpu0;
    wall_used = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    co_await adapter->stop_scan();
}

}  // namespace

int main(int argc, char** argv) {
    const int counters = argc > 1 ? std::atoi(argv[1]) : 50;
    const int interval = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

    testing::PrivateBus bus;
    bus.start_fake_bluez({"--counters", std::to_string(counters), "--interval-ms",
                          std::to_string(interval)});

    asio::io_context ctx(1);
    Counts counts;
    double cpu = 0, wall = 0;
    std::uint64_t emitted_before = 0, emitted_after = 0;
    std::string error;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto m = co_await ble::bluez::make_bluez_central()->create_manager();
            if (!m) {
                error = m.error();
                co_return;
            }
            auto adapters = co_await (*m)->adapters();
            if (!adapters || adapters->empty()) {
                error = "no adapter";
                co_return;
            }
            std::function<void()> at_start = [&] { emitted_before = bus.control().emitted(); };
            co_await consume(adapters->front(), std::chrono::seconds(seconds), counts, cpu, wall,
                             at_start);
            emitted_after = bus.control().emitted();
        },
        asio::detached);
    ctx.run();
    if (!error.empty()) {
        fmt::print("error: {}\n", error);
        return 1;
    }

    // The same number of bare block decryptions, for scale.
    std::vector<std::uint8_t> block(16, 0x5A);
    const std::uint64_t n = std::max<std::uint64_t>(counts.decoded, 1);
    const double aes0 = cpu_seconds();
    std::uint64_t sink = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        block[0] = static_cast<std::uint8_t>(i);
        sink += tallo::try_parse_encrypted_blob(block)->laps_today;
    }
    const double aes = cpu_seconds() - aes0;

    fmt::print("counters {} interval {} ms, measured {:.1f} s\n", counters, interval, wall);
    fmt::print("fake emission rate:      {:.0f} advertisements/s\n",
               static_cast<double>(emitted_after - emitted_before) / wall);
    fmt::print("events received:         {:.0f} /s\n", counts.events / wall);
    fmt::print("decoded advertisements:  {:.0f} /s\n", counts.decoded / wall);
    fmt::print("CPU of this process:     {:.2f} % of one core (backend thread + runtime)\n",
               100.0 * cpu / wall);
    fmt::print("CPU per decoded event:   {:.1f} us\n", 1e6 * cpu / static_cast<double>(n));
    fmt::print("bare AES decode x{}:     {:.2f} ms ({:.2f} us each) [{}]\n", n, aes * 1e3,
               1e6 * aes / static_cast<double>(n), (sink + counts.checksum) % 10);
    return 0;
}
