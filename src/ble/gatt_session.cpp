/*
 * Runs one counter session on the BLE central: resolve_peripheral finds the device in the
 * adapter's cache, ensure_connected connects and discovers until FFE1 and FFE4 are present,
 * tallo_gatt_find_chars picks them, subscribe_with_recovery opens the notification stream, and
 * write_command plus wait_reply carry one command and its reply. run_gatt_command chains these
 * steps for a single command, and timing_sample with log_gatt_timing reports how long each phase
 * took. Every failure comes back as a text in Result, so any step's error goes straight to the
 * caller. The helpers keep no state of their own between calls.
 */
#include "ble/gatt_session.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/device_events.h"
#include "ble/text_protocol.h"
#include "core/runtime.h"
#include "core/diag.h"

// GCC 12 pairs asio's coroutine-frame operator delete with the global operator new in some
// larger coroutines and warns, although both come from the frame's own allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvalt::ble {

using namespace asio::experimental::awaitable_operators;

namespace {

// The first characteristic with this UUID in the counters' service, else in any service.
std::optional<Characteristic> pick_char(const std::vector<Characteristic>& chars,
                                        const Uuid& uuid) {
    // Two passes let a match inside the counters' service win over the same UUID listed earlier
    // under another service; only when no service matches is the first match anywhere returned.
    const Uuid service = service_uuid();
    for (const auto& c : chars)
        if (c.uuid == uuid && c.service_uuid == service) return c;
    for (const auto& c : chars)
        if (c.uuid == uuid) return c;
    return std::nullopt;
}

}  // namespace

Uuid service_uuid() { return Uuid::from_u16(0xFFE0); }
Uuid write_char_uuid() { return Uuid::from_u16(0xFFE1); }
Uuid notify_char_uuid() { return Uuid::from_u16(0xFFE4); }

asio::awaitable<Result<ResolvedPeripheral>> resolve_peripheral(Adapter& adapter, std::string id,
                                                               BleTimings timings) {
    const MonoInstant start = MonoClock::now();
    // With resolve_tries at 0 the loop never runs and the not-in-cache error returns at once; with
    // 3 tries there are at most two sleeps between the three lookups.
    for (unsigned attempt = 1; attempt <= timings.resolve_tries; ++attempt) {
        auto found = co_await find_cached_peripheral(adapter, id);
        if (found)
            co_return ResolvedPeripheral{std::move(found), elapsed_ms(start, MonoClock::now())};
        // The device may enter the cache while the scan goes on; no sleep after the last miss.
        if (attempt < timings.resolve_tries) co_await sleep_for(timings.resolve_sleep);
    }
    // The worker's failure log finds part of this text and logs it only at debug level.
    co_return tl::unexpected(std::string(kTextNotInCache));
}

asio::awaitable<Result<std::uint64_t>> discover_services_with_retry(Peripheral& peripheral,
                                                                    BleTimings timings) {
    const MonoInstant start = MonoClock::now();
    auto first = co_await peripheral.discover_services();
    if (!first)
        co_return tl::unexpected(fmt::format("GATT discover_services 失败：{}", first.error()));
    const MonoInstant first_end = MonoClock::now();
    // Both characteristics present after the first discovery means no pause and no second
    // discovery.
    if (has_required_chars(peripheral)) co_return elapsed_ms(start, first_end);
    // Some stacks report the services before the characteristics are filled in; one more
    // discovery after a short pause usually completes them.
    co_await sleep_for(timings.rediscover_wait);
    // Taken after the pause, so the pause is left out: a first discovery of 120 ms, the pause,
    // then a second of 80 ms gives 200 ms.
    const MonoInstant retry = MonoClock::now();
    // This result is not checked for the characteristics here; ensure_connected checks them after
    // the call.
    auto second = co_await peripheral.discover_services();
    if (!second)
        co_return tl::unexpected(
            fmt::format("GATT discover_services 重试失败：{}", second.error()));
    // Time spent discovering: both discoveries, without the pause between them.
    co_return elapsed_ms(start, first_end) + elapsed_ms(retry, MonoClock::now());
}

asio::awaitable<Result<GattConnection>> ensure_connected(Adapter& adapter, std::string id,
                                                         BleTimings timings) {
    // Order matters: resolve, connect if needed, then discover only when the characteristics are
    // not already known, then one reconnect as the last resort.
    auto resolved = co_await resolve_peripheral(adapter, id, timings);
    if (!resolved) co_return tl::unexpected(resolved.error());
    GattConnection conn;
    conn.peripheral = std::move(resolved->peripheral);
    conn.resolve_ms = resolved->resolve_ms;
    Peripheral& p = *conn.peripheral;

    // When the link is already up, connect_ms stays 0 in the returned connection.
    auto connected = co_await p.is_connected();
    if (!connected)
        co_return tl::unexpected(fmt::format("检查连接状态失败：{}", connected.error()));
    if (!*connected) {
        const MonoInstant before = MonoClock::now();
        auto st = co_await p.connect();
        if (!st)
            co_return tl::unexpected(
                fmt::format("连接设备失败（请靠近设备并保持广播）：{}", st.error()));
        conn.connect_ms = elapsed_ms(before, MonoClock::now());
    }

    // discover_skipped is set only on this path; every later return has run at least one
    // discovery.
    if (has_required_chars(p)) {
        conn.discover_skipped = true;
        co_return conn;
    }

    auto discovered = co_await discover_services_with_retry(p, timings);
    if (!discovered) co_return tl::unexpected(discovered.error());
    conn.discover_ms = *discovered;
    if (has_required_chars(p)) co_return conn;

    // The characteristics are still missing: a fresh link usually brings a full table.
    diag::debug("GATT 特征仍缺失 {}，断开重连后再次 discover", id);
    (void)co_await p.disconnect();
    co_await sleep_for(timings.reconnect_wait);
    // The disconnect's own result is ignored; only a failed reconnect ends the call, and
    // connect_ms keeps the first connect's time.
    auto again = co_await p.connect();
    if (!again) co_return tl::unexpected(fmt::format("重连设备失败：{}", again.error()));
    // The table is not checked again after this; a still-missing characteristic surfaces later as
    // tallo_gatt_find_chars's error.
    auto rediscovered = co_await discover_services_with_retry(p, timings);
    if (!rediscovered) co_return tl::unexpected(rediscovered.error());
    const std::uint64_t sum = conn.discover_ms + *rediscovered;
    // Unsigned addition that wraps yields a sum below discover_ms, which is then pinned to
    // UINT64_MAX instead of a small wrong value.
    conn.discover_ms = sum < conn.discover_ms ? UINT64_MAX : sum;
    co_return conn;
}

// Unlike pick_char, the service a characteristic belongs to is ignored here, so a match in any
// service counts.
bool has_required_chars(const Peripheral& peripheral) {
    bool write = false;
    bool notify = false;
    const Uuid w = write_char_uuid();
    const Uuid n = notify_char_uuid();
    for (const auto& c : peripheral.characteristics()) {
        if (c.uuid == w) write = true;
        if (c.uuid == n) notify = true;
    }
    return write && notify;
}

Result<GattChars> tallo_gatt_find_chars(const Peripheral& peripheral) {
    const auto chars = peripheral.characteristics();
    auto write = pick_char(chars, write_char_uuid());
    // The write characteristic is checked first, so when both are missing only its error is
    // reported; both texts are among gatt_err_recoverable's markers.
    if (!write) return tl::unexpected("未找到写特征 " + write_char_uuid().to_string());
    auto notify = pick_char(chars, notify_char_uuid());
    if (!notify) return tl::unexpected("未找到通知特征 " + notify_char_uuid().to_string());
    return GattChars{*write, *notify};
}

asio::awaitable<Result<NotificationStream>> subscribe_notifications(Peripheral& peripheral,
                                                                    Characteristic notify) {
    // A subscription left over from an earlier exchange on this link would otherwise make
    // some stacks refuse the new one.
    (void)co_await peripheral.unsubscribe(notify);
    // The unsubscribe result is ignored, so a characteristic that was never subscribed does not
    // stop the new subscription.
    auto st = co_await peripheral.subscribe(notify);
    if (!st) co_return tl::unexpected(fmt::format("订阅通知失败：{}", st.error()));
    auto stream = co_await peripheral.notifications();
    if (!stream) co_return tl::unexpected(fmt::format("获取通知流失败：{}", stream.error()));
    co_return std::move(*stream);
}

asio::awaitable<Result<NotificationStream>> subscribe_with_recovery(Adapter& adapter,
                                                                    std::string id,
                                                                    Peripheral& peripheral,
                                                                    Characteristic notify,
                                                                    BleTimings timings) {
    auto first = co_await subscribe_notifications(peripheral, notify);
    if (first) co_return first;
    // An error without a recoverable marker goes back unchanged, without any reconnect.
    if (!gatt_err_recoverable(first.error())) co_return first;

    diag::debug("GATT 会话失效 {}，断开重连后重试 subscribe", id);
    // Disconnect, pause, then a full ensure_connected, so the recovery repeats resolve and
    // discovery on the fresh link.
    co_await disconnect_device(adapter, id);
    co_await sleep_for(timings.resubscribe_wait);
    auto conn = co_await ensure_connected(adapter, id, timings);
    if (!conn) co_return tl::unexpected(conn.error());
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    if (!chars) co_return tl::unexpected(chars.error());
    // The new handle designates the same device; the caller keeps writing through its own.
    co_return co_await subscribe_notifications(*conn->peripheral, chars->notify);
}

bool gatt_err_recoverable(std::string_view error) {
    // The markers are ASCII or CJK, so ASCII lower-casing finds the same ones as full
    // Unicode lower-casing would.
    static constexpr std::string_view kMarkers[] = {
        "已关闭",     "已中止",       "closed", "aborted",      "0x80000013",
        "0x80004004", "disconnected", "断开",   "未找到写特征", "未找到通知特征",
    };
    // Matching is by substring on the lower-cased text, so an error reading "Session Closed"
    // matches the marker "closed".
    const std::string lower = ascii_lower(error);
    for (std::string_view marker : kMarkers)
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

asio::awaitable<Status> write_command(Peripheral& peripheral, Characteristic write,
                                      std::string text, std::string trace_name) {
    diag::info("{} write: {}", trace_name, ble::quoted(text));
    const Bytes bytes(text.begin(), text.end());
    auto with_response = co_await peripheral.write(write, bytes, WriteType::WithResponse);
    if (with_response) co_return Status{};
    // Some firmware only accepts write-without-response on FFE1; the first error says
    // nothing useful then.
    auto without = co_await peripheral.write(write, bytes, WriteType::WithoutResponse);
    if (!without) co_return tl::unexpected(fmt::format("写入命令失败：{}", without.error()));
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> await_notify_reply(NotificationStream& stream,
                                                               std::string trace_name,
                                                               ReplyMatcher matcher) {
    for (;;) {
        auto item = co_await stream.next();
        // An ended stream gives none, which wait_reply turns into the empty-reply-stream error.
        if (!item) co_return std::nullopt;
        const std::string text = utf8_lossy(item->value);
        // The matcher sees the full decoded text; trimming is done only for the log line.
        auto value = matcher(text);
        const std::string shown = ble::quoted(trim_unicode_space(text));
        if (value) {
            diag::info("{} notify ok: {}", trace_name, shown);
            co_return value;
        }
        diag::info("{} notify (no match): {}", trace_name, shown);
    }
}

std::string reply_timeout_text(std::chrono::milliseconds timeout, std::string_view expected) {
    // duration_cast truncates toward zero, so 1500 ms shows as 1 second and 800 ms as 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fmt::format(
        "等待设备应答超时：{} 秒内未收到 {}。\n命令已写入，请检查设备是否在 FFE4 "
        "上上报字符串。\n蓝牙连接仍会保持。",
        secs, expected);
}

asio::awaitable<Result<std::string>> wait_reply(NotificationStream& stream,
                                                std::chrono::milliseconds timeout,
                                                std::string expected, std::string trace_name,
                                                ReplyMatcher matcher) {
    // The deadline starts at construction, so it covers the whole wait, including any
    // notifications that did not match.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    // The || operator finishes with whichever side completes first and cancels the other; index 1
    // means the timer won.
    auto outcome = co_await (await_notify_reply(stream, trace_name, matcher) ||
                             deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return tl::unexpected(reply_timeout_text(timeout, expected));
    auto& value = std::get<0>(outcome);
    if (!value) co_return tl::unexpected(std::string(kTextEmptyReplyStream));
    co_return std::move(*value);
}

asio::awaitable<void> disconnect_device(Adapter& adapter, std::string id) {
    auto list = co_await adapter.peripherals();
    // Each failed step, or a device that is absent or already disconnected, ends the call quietly
    // with nothing done.
    if (!list) co_return;
    auto p = find_peripheral_by_id(*list, id);
    if (!p) co_return;
    auto connected = co_await p->is_connected();
    if (!connected || !*connected) co_return;
    diag::info("ble sync: disconnect previous GATT-held {}", id);
    (void)co_await p->disconnect();
}

asio::awaitable<void> release_held_device(BleAdapterState& state, Adapter& adapter,
                                          std::string id) {
    const std::optional<std::string> held = state.held_device_id();
    // Nothing is held, or the held device is the one about to be used: no disconnect is needed.
    if (!held || *held == id) co_return;
    co_await disconnect_device(adapter, *held);
    // Someone may have recorded another device while the disconnect ran; keep theirs.
    state.clear_held_device_if(*held);
}

asio::awaitable<Result<std::string>> run_gatt_command(Adapter& adapter, std::string id,
                                                      GattCommand command, EventSink* flash_events,
                                                      BleConnectionMetrics* metrics,
                                                      BleTimings timings) {
    const MonoInstant start = MonoClock::now();
    auto conn = co_await ensure_connected(adapter, id, timings);
    if (!conn) co_return tl::unexpected(conn.error());
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    if (!chars) co_return tl::unexpected(chars.error());
    const MonoInstant setup = MonoClock::now();
    // Subscribing before writing means a reply sent right after the write can still arrive on the
    // stream.
    auto stream =
        co_await subscribe_with_recovery(adapter, id, *conn->peripheral, chars->notify, timings);
    if (!stream) co_return tl::unexpected(stream.error());
    auto written =
        co_await write_command(*conn->peripheral, chars->write, command.text, command.trace_name);
    if (!written) co_return tl::unexpected(written.error());
    // Emitted once the command is written and before the reply arrives, so it is sent even when
    // the reply later times out.
    if (flash_events) emit_flash_led_started(*flash_events, id);

    auto reply = co_await wait_reply(*stream, command.timeout, command.expected_reply,
                                     command.trace_name, command.matcher);

    // The sample is logged and recorded whether the reply succeeded or failed, since the reply is
    // only returned after this.
    const GattTimingSample sample = timing_sample(*conn, start, setup, MonoClock::now());
    log_gatt_timing(fmt::format("ble gatt timing: {}", command.trace_name), sample);
    if (metrics) metrics->record_gatt(sample);
    co_return reply;
}

GattTimingSample timing_sample(const GattConnection& conn, MonoInstant start, MonoInstant setup,
                               MonoInstant end) {
    GattTimingSample sample;
    sample.resolve_ms = conn.resolve_ms;
    sample.connect_ms = conn.connect_ms;
    sample.discover_ms = conn.discover_ms;
    // setup_ms spans from the characteristics being found to the end: subscribe, write and the
    // wait for the reply.
    sample.setup_ms = elapsed_ms(setup, end);
    sample.total_ms = elapsed_ms(start, end);
    sample.discover_skipped = conn.discover_skipped;
    return sample;
}

void log_gatt_timing(std::string_view label, const GattTimingSample& sample) {
    diag::info("{} | resolve {}ms connect {}ms discover {}ms setup {}ms total {}ms{}",
               label, sample.resolve_ms, sample.connect_ms, sample.discover_ms, sample.setup_ms,
               sample.total_ms, sample.discover_skipped ? " (discover skipped)" : "");
}

}  // namespace corvalt::ble
