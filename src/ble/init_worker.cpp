/*
 * Runs a background loop that brings pending counters up, one attempt per tick. device_init_worker
 * wakes every worker_tick, picks a pending device round-robin from the registry and skips it while
 * its retry tick lies ahead. init_attempt waits a bounded time for that device's prewarm, takes
 * the GATT gate, disconnects any other held device, then runs the date and name exchange, or only
 * the name exchange once the date is synced. A failure sets the next retry tick; a success marks
 * the registry entry ready and emits the device events.
 */
#include "ble/init_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "ble/device_events.h"
#include "ble/gatt_session.h"
#include "ble/scan_trace.h"
#include "ble/text_protocol.h"
#include "core/runtime.h"
#include "core/diag.h"
#include "platform/local_time.h"

namespace corvalt::ble {

using namespace asio::experimental::awaitable_operators;

namespace {

// Clock, then name, over one connection.
asio::awaitable<Result<std::string>> full_exchange(const BleServices& s, Adapter& adapter,
                                                   std::string id) {
    const MonoInstant start = MonoClock::now();
    auto conn = co_await ensure_connected(adapter, id, s.timings);
    if (!conn) co_return tl::unexpected(conn.error());
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    if (!chars) co_return tl::unexpected(chars.error());
    const MonoInstant setup = MonoClock::now();
    auto stream =
        co_await subscribe_with_recovery(adapter, id, *conn->peripheral, chars->notify, s.timings);
    if (!stream) co_return tl::unexpected(stream.error());

    // The date command is built from s.clock() at the moment of writing, after connecting and
    // subscribing.
    auto written = co_await write_command(*conn->peripheral, chars->write,
                                          set_date_command(s.clock()),
                                          kTraceInitSyncDate);
    if (!written) co_return tl::unexpected(written.error());
    auto date_reply = co_await wait_reply(*stream, s.timings.set_date_timeout, kExpectSetDate,
                                          kTraceInitSyncDate, parse_setdate_ok);
    if (!date_reply) co_return tl::unexpected(date_reply.error());
    // Kept even when the name read below fails: the next attempt then only reads the name.
    s.registry->update(id, [](DeviceEntry& e) { e.date_synced = true; });

    written =
        co_await write_command(*conn->peripheral, chars->write, get_name_command(), kTraceGetName);
    if (!written) co_return tl::unexpected(written.error());
    auto name = co_await wait_reply(*stream, s.timings.get_name_timeout, kExpectGetName,
                                    kTraceGetName, parse_getname_response);
    if (!name) co_return tl::unexpected(name.error());

    // Timings are recorded only when both replies arrived; any earlier failure returns before
    // this.
    const GattTimingSample sample = timing_sample(*conn, start, setup, MonoClock::now());
    log_gatt_timing("tallo_ble_init_device", sample);
    s.metrics->record_gatt(sample);
    co_return std::move(*name);
}

asio::awaitable<Result<std::string>> name_only_exchange(const BleServices& s, Adapter& adapter,
                                                        std::string id) {
    // run_gatt_command gets metrics but no event sink, so no flash event goes out for the name
    // read.
    GattCommand command{get_name_command(), s.timings.get_name_timeout, kTraceGetName,
                        kExpectGetName, parse_getname_response};
    co_return co_await run_gatt_command(adapter, id, command, nullptr, s.metrics.get(), s.timings);
}

asio::awaitable<void> on_success(const BleServices& s, Adapter& adapter, std::string id,
                                 std::string name) {
    EventSink& events = *s.events;
    // With an empty name, no name is stored or persisted, the held device is not set and no
    // payload is emitted.
    if (name.empty()) {
        diag::info("device init ok (no name) for {}", id);
        s.registry->update(id, [](DeviceEntry& e) {
            e.retry_after_tick.reset();
            e.init_pending = false;
            e.date_synced = true;
            e.init_ready = true;
        });
        auto ms = s.metrics->record_init_finished(id);
        emit_device_init_ready(events, id, "");
        if (ms)
            debug_log(events, trace::kInitTiming, fmt::format("{} init {}ms (no name)", id, *ms));
        co_return;
    }

    // The retry is cleared before record_init_finished and the entry is marked ready after it.
    s.registry->update(id, [](DeviceEntry& e) { e.retry_after_tick.reset(); });
    auto ms = s.metrics->record_init_finished(id);
    s.registry->update(id, [&](DeviceEntry& e) {
        e.custom_name = name;
        e.init_pending = false;
        e.date_synced = true;
        e.init_ready = true;
    });
    // Persisting happens only when a callback is set; its failure is logged as a warning and does
    // not undo the success.
    if (s.storage.persist_device_display_name) {
        auto stored = s.storage.persist_device_display_name(id, name);
        if (!stored) diag::warn("persist device profile failed: {}", stored.error());
    }
    // The held device id is recorded only on a named success, and release_held_device then
    // disconnects it before another device's attempt.
    s.adapter_state->set_held_device_id(id);
    emit_device_init_ready(events, id, name);
    emit_device_name_updated(events, id, name);
    if (ms) {
        debug_log(events, trace::kInitTiming,
                  fmt::format("设备 {} 初始化完成，耗时 {} ms（含 resolve + GATT 对时/取名称）", id,
                              *ms));
        diag::info("device init ready {} in {} ms", id, *ms);
    }
    // The payload goes out only when the device is still in the adapter's cache.
    if (auto p = co_await find_cached_peripheral(adapter, id))
        co_await emit_device_payload(events, adapter, *s.registry, p->id(), s.clock());
}

}  // namespace

std::optional<std::string> pick_next_device_init(const DeviceRegistry& registry,
                                                 std::uint64_t counter) {
    std::vector<std::string> ids;
    registry.for_each([&](const std::string& id, const DeviceEntry& e) {
        if (e.init_pending && !e.init_ready) ids.push_back(id);
    });
    // Sorting gives a stable order: with pending ids b, a, c and counter 4, the sorted list is a,
    // b, c and 4 % 3 picks b.
    if (ids.empty()) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    return ids[counter % ids.size()];
}

void log_init_failure(const std::string& id, std::string_view error) {
    // Not-in-cache errors, and errors that are recoverable or contain the connect-failed text, log
    // at debug level; any other error logs as a warning.
    if (error.find("找不到该设备") != std::string_view::npos) {
        diag::debug("device init 暂不可用（{}）: {}", id, error);
    } else if (gatt_err_recoverable(error) ||
               error.find("连接设备失败") != std::string_view::npos) {
        diag::debug("device init 将稍后重试（{}）: {}", id, error);
    } else {
        diag::warn("device init failed for {}: {}", id, error);
    }
}

asio::awaitable<void> init_attempt(BleServicesPtr services, std::string id, std::uint64_t tick) {
    const BleServices& s = *services;
    std::shared_ptr<Adapter> adapter = s.adapter_state->adapter();
    // Before the scan task has brought the adapter up there is nothing to talk through; the
    // device is simply picked again later.
    if (!adapter) co_return;
    // A device without a registry entry reads as not date-synced and gets the full exchange.
    const bool date_synced =
        s.registry->read(id, [](const DeviceEntry& e) { return e.date_synced; }).value_or(false);
    s.metrics->mark_init_started(id);

    // A prewarm of this device holds or waits for the gate; let it finish first, but never
    // longer than the bound, since a stuck prewarm must not stall initialisation.
    if (s.prewarm->contains(id)) {
        // A cancelled or failed wait is swallowed, so the attempt continues when the bound runs
        // out.
        try {
            asio::steady_timer bound(co_await asio::this_coro::executor, s.timings.prewarm_wait);
            co_await (wait_for_prewarm(*s.prewarm, id) || bound.async_wait(asio::use_awaitable));
        } catch (const std::exception&) {
        }
    }

    // The guard lives until the coroutine returns, so the gate is held through the exchange and
    // through on_success.
    GateGuard gate = co_await s.gate->lock();
    co_await release_held_device(*s.adapter_state, *adapter, id);
    Result<std::string> outcome;
    if (date_synced) {
        outcome = co_await name_only_exchange(s, *adapter, id);
    } else {
        outcome = co_await full_exchange(s, *adapter, id);
    }
    if (!outcome) {
        log_init_failure(id, outcome.error());
        // Saturating add: a tick within retry_ticks of UINT64_MAX gives UINT64_MAX instead of
        // wrapping to a small tick.
        const std::uint64_t retry =
            tick > UINT64_MAX - s.timings.retry_ticks ? UINT64_MAX : tick + s.timings.retry_ticks;
        s.registry->update(id, [&](DeviceEntry& e) { e.retry_after_tick = retry; });
        co_return;
    }
    co_await on_success(s, *adapter, id, *outcome);
}

asio::awaitable<void> device_init_worker(BleServicesPtr services, std::uint64_t generation) {
    const BleServices& s = *services;
    std::uint64_t tick = 0;
    std::uint64_t round_robin = 0;
    for (;;) {
        // The generation is checked both before and after the sleep, so a stopped worker starts no
        // attempt after waking.
        if (!s.running->is_current(generation)) co_return;
        co_await sleep_for(s.timings.worker_tick);
        ++tick;
        if (!s.running->is_current(generation)) co_return;
        auto id = pick_next_device_init(*s.registry, round_robin);
        if (!id) continue;
        // The counter advances before the backoff check, so a device still waiting uses up its
        // turn and the next pick goes to another device.
        ++round_robin;
        auto retry_after =
            s.registry->read(*id, [](const DeviceEntry& e) { return e.retry_after_tick; });
        // A failure at tick 10 with retry_ticks 5 stores 15; ticks 11 to 14 skip the device and
        // tick 15 tries it again. A stored 0 never blocks.
        if (retry_after && *retry_after && tick < **retry_after) continue;
        try {
            co_await init_attempt(services, *id, tick);
        } catch (const std::exception& e) {
            // One device's fault must not end initialisation for the others.
            diag::warn("device init failed for {}: {}", *id, e.what());
        }
    }
}

}  // namespace corvalt::ble
