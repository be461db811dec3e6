// The GATT session layer between the BLE central and the three users of a counter's
// connection (initialisation worker, prewarm, device commands): find the peripheral in the
// adapter's cache, connect and discover with their retries, find FFE1/FFE4, subscribe with
// one recovery from a lost session, write a text command and wait for its reply. None of
// these operations takes the GATT gate: their callers hold it around the whole session.
// Every error is a user-facing text; the central's own error is embedded in its words.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/adapter_state.h"
#include "ble/ble_timings.h"
#include "ble/central.h"
#include "ble/metrics.h"
#include "core/events.h"

namespace corvalt::ble {

// The counters' service and characteristics.
Uuid service_uuid();      // 0000ffe0-0000-1000-8000-00805f9b34fb
Uuid write_char_uuid();   // 0000ffe1-...
Uuid notify_char_uuid();  // 0000ffe4-...

inline constexpr const char* kTextNotInCache =
    "在适配器缓存中找不到该设备。请确认「开始采集」已开启且本机已扫描到设备出现在列表。";
inline constexpr const char* kTextEmptyReplyStream = "收到空应答流";

struct GattConnection {
    std::shared_ptr<Peripheral> peripheral;
    std::uint64_t resolve_ms = 0;
    std::uint64_t connect_ms = 0;
    std::uint64_t discover_ms = 0;
    bool discover_skipped = false;
};

// The timings of one finished exchange on this connection: setup counts from the
// characteristics being found, total from the start of the session.
GattTimingSample timing_sample(const GattConnection& conn, MonoInstant start, MonoInstant setup,
                               MonoInstant end);
// One diagnostic line "{label} | resolve ...ms connect ..." with the exchange's timings.
void log_gatt_timing(std::string_view label, const GattTimingSample& sample);

struct ResolvedPeripheral {
    std::shared_ptr<Peripheral> peripheral;
    std::uint64_t resolve_ms = 0;
};

struct GattChars {
    Characteristic write;
    Characteristic notify;
};

using NotificationStream = EventStream<ValueNotification>;
// Reply text -> the value of a match, none when the notification is not the reply.
using ReplyMatcher = std::function<std::optional<std::string>(std::string_view)>;

asio::awaitable<Result<ResolvedPeripheral>> resolve_peripheral(Adapter& adapter, std::string id,
                                                               BleTimings timings);

asio::awaitable<Result<GattConnection>> ensure_connected(Adapter& adapter, std::string id,
                                                         BleTimings timings);

// The time spent in discovery, whole milliseconds.
asio::awaitable<Result<std::uint64_t>> discover_services_with_retry(Peripheral& peripheral,
                                                                    BleTimings timings);

bool has_required_chars(const Peripheral& peripheral);
Result<GattChars> tallo_gatt_find_chars(const Peripheral& peripheral);

asio::awaitable<Result<NotificationStream>> subscribe_notifications(Peripheral& peripheral,
                                                                    Characteristic notify);

asio::awaitable<Result<NotificationStream>> subscribe_with_recovery(Adapter& adapter,
                                                                    std::string id,
                                                                    Peripheral& peripheral,
                                                                    Characteristic notify,
                                                                    BleTimings timings);

// True when the error names a lost or unusable session (then worth a reconnect or retry).
bool gatt_err_recoverable(std::string_view error);

asio::awaitable<Status> write_command(Peripheral& peripheral, Characteristic write,
                                      std::string text, std::string trace_name);

// The value of the first notification the matcher accepts; none when the stream ended.
asio::awaitable<std::optional<std::string>> await_notify_reply(NotificationStream& stream,
                                                               std::string trace_name,
                                                               ReplyMatcher matcher);

// "等待设备应答超时：{} 秒内未收到 {}。..." with the time-out in whole seconds.
std::string reply_timeout_text(std::chrono::milliseconds timeout, std::string_view expected);

// await_notify_reply under a time-out that starts now.
asio::awaitable<Result<std::string>> wait_reply(NotificationStream& stream,
                                                std::chrono::milliseconds timeout,
                                                std::string expected, std::string trace_name,
                                                ReplyMatcher matcher);

// Disconnects the held device first when it is another one than id. Never fails.
asio::awaitable<void> release_held_device(BleAdapterState& state, Adapter& adapter, std::string id);
// Disconnects the cached peripheral when it is connected. Never fails.
asio::awaitable<void> disconnect_device(Adapter& adapter, std::string id);

// One text command and its reply over one session. The caller holds the GATT gate.
struct GattCommand {
    std::string text;
    std::chrono::milliseconds timeout{0};
    std::string trace_name;
    std::string expected_reply;
    ReplyMatcher matcher;
};

// With flash_events given, "flash-led-started" goes out as soon as the command has been
// written; with metrics given, the exchange's timing sample is recorded.
asio::awaitable<Result<std::string>> run_gatt_command(Adapter& adapter, std::string id,
                                                      GattCommand command, EventSink* flash_events,
                                                      BleConnectionMetrics* metrics,
                                                      BleTimings timings);

}  // namespace corvalt::ble
