/*
 * Drives a collection run. ble_start_scan claims a new generation, clears the registry, refills it
 * with stored names and spawns ble_scan_task. The task starts the initialisation worker, waits a
 * bounded time for the previous run's task, takes the first adapter and runs the event loop until
 * its generation stops being current. Each scanner event becomes debug lines and device payloads.
 * A manufacturer entry with the expected company identifier is parsed, stored as the last reading
 * and, on first sight, marks the device for initialisation and schedules a prewarm. ble_stop_scan
 * only clears the flag, and the loop notices at its next check.
 */
#include "ble/scan_task.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/device_events.h"
#include "ble/init_worker.h"
#include "ble/scan_trace.h"
#include "ble/task_strand.h"
#include "core/diag.h"
#include "tallo/tallo.h"

namespace corvalt::ble {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kTalloCompanyId = 0x07D7;

// Storage may have no lookup configured; the wrapper then answers none instead of calling an empty
// function.
NameLookup name_lookup(const BleServices& s) {
    return [lookup =
                s.storage.lookup_device_name](const std::string& id) -> std::optional<std::string> {
        if (!lookup) return std::nullopt;
        return lookup(id);
    };
}

asio::awaitable<void> handle_manufacturer_entry(const BleServicesPtr& services, Adapter& adapter,
                                                const std::shared_ptr<Adapter>& adapter_ptr,
                                                const PeripheralId& pid, std::uint16_t company,
                                                const Bytes& payload) {
    const BleServices& s = *services;
    EventSink& events = *s.events;
    const std::string id = peripheral_id_text(pid);
    PeripheralReadout props = co_await read_peripheral_properties(adapter, pid);
    auto line = [&](std::string detail) {
        BleDebugLogEntry e;
        e.iso = now_iso();
        e.trace = trace::kMfgData;
        e.id = id;
        e.local_name = props.local_name;
        e.rssi = props.rssi;
        e.detail = std::move(detail);
        emit_payload(events, e);
    };
    // Entries from any other company identifier are only logged and never touch the registry.
    if (company != kTalloCompanyId) {
        line(fmt::format("mfg CID 0x{:04X} ({} bytes, 非 Tallo)", company, payload.size()));
        co_return;
    }
    // Only the first 16 bytes are parsed, so a longer payload has its tail ignored and a shorter
    // one is logged and dropped.
    if (payload.size() < 16) {
        line(fmt::format("Tallo CID 0x{:04X} | 载荷过短 ({} bytes)", company, payload.size()));
        co_return;
    }
    auto reading =
        tallo::try_parse_encrypted_blob(std::span<const std::uint8_t>(payload.data(), 16));
    if (!reading) co_return;  // cannot happen for exactly 16 bytes
    const AdvReading r = *reading;

    // The increment exists only with a stored non-zero baseline. A counter below the baseline is
    // taken as the raw count: baseline 40 with 45 laps gives 5, and with 3 laps gives 3.
    std::optional<std::uint16_t> increment;
    auto baseline = s.registry->read(id, [](const DeviceEntry& e) { return e.payload_baseline; });
    if (baseline && *baseline) {
        const std::uint16_t b = **baseline;
        increment = r.laps_today >= b ? static_cast<std::uint16_t>(r.laps_today - b) : r.laps_today;
    }
    line(fmt::format("Tallo CID 0x{:04X} | {}", company, tallo::format_parsed_adv(r, increment)));

    // The result is true only when this upsert adds the first reading to a device not yet ready.
    // Later advertisements find the reading and return false, so marking and prewarm happen once
    // per device until the registry is cleared at the next run's start.
    const bool first = s.registry->upsert(id, [&](DeviceEntry& e) {
        const bool had_reading = e.last_reading.has_value();
        e.last_reading = r;
        return !had_reading && !e.init_ready;
    });
    if (first) {
        hydrate_cached_profile(name_lookup(s), *s.registry, id);
        // An update cannot miss here, because the upsert above just created or kept the entry.
        // date_synced is cleared together with setting init_pending.
        s.registry->update(id, [](DeviceEntry& e) {
            e.init_pending = true;
            e.date_synced = false;
        });
        s.prewarm->schedule(co_await asio::this_coro::executor, adapter_ptr, id, s.gate,
                            s.adapter_state, s.timings);
    }
    // Every accepted reading, first or not, refreshes the entry, hydrates the name and emits the
    // device payload.
    co_await refresh_registry_entry(adapter, *s.registry, pid);
    hydrate_cached_profile(name_lookup(s), *s.registry, id);
    co_await emit_device_payload(events, adapter, *s.registry, pid, s.clock());
}

asio::awaitable<void> handle_event(const BleServicesPtr& services,
                                   const std::shared_ptr<Adapter>& adapter_ptr,
                                   const CentralEvent& event) {
    const BleServices& s = *services;
    EventSink& events = *s.events;
    Adapter& adapter = *adapter_ptr;
    // Discovered and updated events refresh the registry and emit a payload; connect and
    // disconnect events are only traced.
    if (auto* e = std::get_if<DeviceDiscovered>(&event)) {
        co_await emit_peripheral_debug_entry(events, adapter, trace::kDiscovered, e->id);
        co_await refresh_registry_entry(adapter, *s.registry, e->id);
        co_await emit_device_payload(events, adapter, *s.registry, e->id, s.clock());
    } else if (auto* e = std::get_if<DeviceUpdated>(&event)) {
        co_await emit_peripheral_debug_entry(events, adapter, trace::kUpdated, e->id);
        co_await refresh_registry_entry(adapter, *s.registry, e->id);
        co_await emit_device_payload(events, adapter, *s.registry, e->id, s.clock());
    } else if (auto* e = std::get_if<DeviceConnected>(&event)) {
        co_await emit_peripheral_debug_entry(events, adapter, trace::kConnected, e->id);
    } else if (auto* e = std::get_if<DeviceDisconnected>(&event)) {
        co_await emit_peripheral_debug_entry(events, adapter, trace::kDisconnected, e->id);
    } else if (auto* e = std::get_if<ManufacturerDataAdvertisement>(&event)) {
        // One advertisement can carry several company entries, and each is handled and awaited
        // before the next one starts.
        for (const auto& [company, payload] : e->manufacturer_data)
            co_await handle_manufacturer_entry(services, adapter, adapter_ptr, e->id, company,
                                               payload);
    } else if (auto* e = std::get_if<ServiceDataAdvertisement>(&event)) {
        auto detail = service_data_detail(e->service_data);
        PeripheralReadout props = co_await read_peripheral_properties(adapter, e->id);
        emit_payload(events,
                     BleDebugLogEntry{now_iso(), trace::kServiceData, peripheral_id_text(e->id),
                                      props.local_name, props.rssi, detail});
    } else if (auto* e = std::get_if<ServicesAdvertisement>(&event)) {
        auto detail = services_adv_detail(e->services);
        PeripheralReadout props = co_await read_peripheral_properties(adapter, e->id);
        emit_payload(events,
                     BleDebugLogEntry{now_iso(), trace::kServicesAdv, peripheral_id_text(e->id),
                                      props.local_name, props.rssi, detail});
    } else if (auto* e = std::get_if<StateUpdate>(&event)) {
        debug_log(events, trace::kAdapterState, adapter_state_name(e->state));
    }
}

}  // namespace

asio::awaitable<void> ble_start_scan(BleServicesPtr services) {
    const BleServices& s = *services;
    // None means a run is already active; the request is only logged, and the running run is left
    // alone.
    auto generation = s.running->try_start();
    if (!generation) {
        debug_log(*s.events, trace::kScanInfo, trace::kTextAlreadyRunning);
        co_return;
    }
    if (s.write_log) s.write_log("INFO", "BLE scan started");
    diag::info("BLE scan started");
    // The registry is cleared before stored names are applied, so the previous run's readings and
    // flags are gone and the names land in empty entries.
    s.registry->clear();
    if (s.storage.hydrate_registry_names) {
        // A stored name only fills an entry that has none; an error leaves the registry as
        // far as it got and the run goes on without the rest.
        (void)s.storage.hydrate_registry_names([&](const std::string& id, const std::string& name) {
            s.registry->upsert(id, [&](DeviceEntry& e) {
                if (!e.custom_name) e.custom_name = name;
            });
        });
    }
    // Taken here rather than in the task, so whoever looks right after this answer finds
    // the new run's signal.
    auto done = CompletionSignal::create();
    // previous is the signal of the prior run's task, or none before the first run.
    auto previous = s.running->exchange_task_done(done);
    asio::co_spawn(own_strand(co_await asio::this_coro::executor),
                   ble_scan_task(services, *generation, std::move(done), std::move(previous)),
                   asio::detached);
}

void ble_stop_scan(const BleServices& s) {
    if (!s.running->stop()) return;
    debug_log(*s.events, trace::kScanStopReq, trace::kTextStopRequested);
    if (s.write_log) s.write_log("INFO", "BLE scan stop requested");
    diag::info("BLE scan stop requested");
}

asio::awaitable<Result<void>> ble_scan_event_loop(BleServicesPtr services,
                                                  std::shared_ptr<Adapter> adapter,
                                                  std::uint64_t generation) {
    const BleServices& s = *services;
    auto started = co_await adapter->start_scan(ScanFilter{});
    // A failed start or event stream returns its error before the loop, so no stop of scanning is
    // issued for it.
    if (!started) co_return tl::unexpected(started.error());
    debug_log(*s.events, trace::kScanStart, trace::kTextScanStarted);
    auto stream = co_await adapter->events();
    if (!stream) co_return tl::unexpected(stream.error());

    // The generation is checked once per event or timeout, so a stop or a newer start ends the
    // loop within about one scan_event_wait.
    while (s.running->is_current(generation)) {
        auto next = co_await stream->next_for(s.timings.scan_event_wait);
        if (next.timed_out) continue;
        if (!next.value) break;  // the system's stream ended
        co_await handle_event(services, adapter, *next.value);
    }
    (void)co_await adapter->stop_scan();
    debug_log(*s.events, trace::kScanStop, trace::kTextScanLoopEnded);
    co_return Result<void>{};
}

asio::awaitable<void> ble_scan_task(BleServicesPtr services, std::uint64_t generation,
                                    std::shared_ptr<CompletionSignal> done,
                                    std::shared_ptr<CompletionSignal> previous) {
    const BleServices& s = *services;
    const auto executor = co_await asio::this_coro::executor;
    // The worker is spawned first, on its own strand and with the same generation, so it runs
    // alongside this task and ends with this run.
    asio::co_spawn(own_strand(executor), device_init_worker(services, generation),
                   asio::detached);

    try {
        // A task of an earlier run that has not noticed its stop yet still scans on the
        // shared adapter; its stop of scanning must come before this run's start.
        if (previous) {
            // Bounded: the old loop notices its stop within one event wait, but a task stuck
            // on the system must not keep every later run from starting.
            asio::steady_timer bound(executor, s.timings.previous_run_wait);
            try {
                // Whichever finishes first ends the wait and cancels the other. An exception from
                // either is swallowed, so a failed wait never prevents this run from starting.
                co_await (previous->wait() || bound.async_wait(asio::use_awaitable));
            } catch (const std::exception&) {
            }
        }

        std::shared_ptr<Manager> manager;
        Result<std::vector<std::shared_ptr<Adapter>>> adapters =
            tl::unexpected(std::string("no manager"));
        auto created = co_await s.central->create_manager();
        if (!created) {
            adapters = tl::unexpected(created.error());
        } else {
            manager = *created;
            adapters = co_await manager->adapters();
        }
        if (!adapters) {
            debug_log(*s.events, trace::kScanError,
                      fmt::format("枚举适配器失败：{}", adapters.error()));
        } else if (adapters->empty()) {
            debug_log(*s.events, trace::kScanError, trace::kTextNoAdapter);
        } else {
            // Only the first adapter is used. It and its manager are recorded in the shared
            // adapter state before scanning starts.
            std::shared_ptr<Adapter> adapter = adapters->front();
            s.adapter_state->set_adapter(adapter, manager);
            auto info = co_await adapter->adapter_info();
            debug_log(*s.events, trace::kAdapterInfo,
                      info ? *info : std::string(trace::kTextAdapterInfoUnknown));
            auto outcome = co_await ble_scan_event_loop(services, adapter, generation);
            if (!outcome) debug_log(*s.events, trace::kScanError, outcome.error());
        }
    } catch (const std::exception& e) {
        diag::warn("ble scan task failed: {}", e.what());
    }
    // A run that ended without a stop (no adapter, scanning refused, the system's stream
    // ended) is over for the page too, which otherwise keeps showing it as collecting.
    if (s.running->finish(generation)) emit_scan_ended(*s.events);
    // The signal is fired on every path, including caught exceptions, so the next run's bounded
    // wait can end early.
    done->fire();
}

}  // namespace corvalt::ble
