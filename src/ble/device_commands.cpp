/*
 * Implements the rename, LED-flash and clock-sync commands. Each one first trims the identifier,
 * requires the registry to mark the device init_ready, and takes the current adapter from the
 * adapter state, failing with a command-specific text when there is none. It then holds the GATT
 * gate while run_gatt_command performs one text exchange and parses the reply. Flash and sync
 * release any held device before waiting on the gate and record this device as held afterwards.
 * Rename instead writes the new name to the registry, to storage when a persister is set, and to
 * the page's events.
 */
#include "ble/device_commands.h"

#include <fmt/format.h>

#include "ble/adapter_probe.h"
#include "ble/device_events.h"
#include "ble/gatt_session.h"
#include "ble/text_protocol.h"
#include "core/diag.h"

namespace corvalt::ble {

namespace {

// The flash command treats any run_gatt_command error starting with this text as a timeout rather
// than a failure.
constexpr std::string_view kTimeoutPrefix = "等待设备应答超时";

// Steps shared by the three commands: trimmed identifier, readiness, then (after the
// rename's name check, done by the caller in between) the adapter handle.
Result<std::string> checked_id(const BleServices& s, const std::string& device_id) {
    // Trimming first means an identifier made only of whitespace is reported as empty, not as
    // unknown.
    std::string id(trim_unicode_space(device_id));
    if (id.empty()) return tl::unexpected(std::string(kTextDeviceIdEmpty));
    auto ready = ensure_device_init_ready(*s.registry, id);
    if (!ready) return tl::unexpected(ready.error());
    return id;
}

Result<std::shared_ptr<Adapter>> adapter_or(const BleServices& s, const char* missing_text) {
    auto adapter = s.adapter_state->adapter();
    if (!adapter) return tl::unexpected(std::string(missing_text));
    return adapter;
}

}  // namespace

// The read gives none when the registry has no entry, which yields the "not ready" text. An entry
// whose init_ready is still false yields the "syncing" text instead.
Result<void> ensure_device_init_ready(const DeviceRegistry& registry, const std::string& id) {
    auto ready = registry.read(id, [](const DeviceEntry& e) { return e.init_ready; });
    if (!ready) return tl::unexpected(std::string(kTextDeviceNotReady));
    if (!*ready) return tl::unexpected(std::string(kTextDeviceSyncing));
    return {};
}

asio::awaitable<Result<void>> ble_set_device_name(BleServicesPtr services, std::string device_id,
                                                  std::string name) {
    const BleServices& s = *services;
    auto id = checked_id(s, device_id);
    if (!id) co_return tl::unexpected(id.error());
    // The command uses the validator's result rather than the raw argument, so whatever it returns
    // is what is sent, cached, stored and emitted.
    auto valid = validate_device_name(name);
    if (!valid) co_return tl::unexpected(valid.error());
    const std::string new_name = *valid;
    auto adapter = adapter_or(s, kTextNoAdapterRename);
    if (!adapter) co_return tl::unexpected(adapter.error());

    // The guard lives until the coroutine returns, so the registry update, storage write and
    // events below also run while the gate is held.
    GateGuard gate = co_await s.gate->lock();
    // The reply parser returns the captured new_name only when parse_setname_ok accepts the reply;
    // otherwise it yields none.
    GattCommand command{set_name_command(new_name), s.timings.set_name_timeout, kTraceSetName,
                        kExpectSetName,
                        [new_name](std::string_view reply) -> std::optional<std::string> {
                            if (parse_setname_ok(reply)) return new_name;
                            return std::nullopt;
                        }};
    auto reply = co_await run_gatt_command(**adapter, *id, command, nullptr, nullptr, s.timings);
    if (!reply) co_return tl::unexpected(reply.error());

    // The registry is updated before the events are sent, so display_name_from_cache inside
    // emit_device_payload already sees the new name. A storage failure is only logged and does not
    // fail the rename.
    s.registry->update(*id, [&](DeviceEntry& e) { e.custom_name = new_name; });
    if (s.storage.persist_device_display_name) {
        auto stored = s.storage.persist_device_display_name(*id, new_name);
        if (!stored) diag::warn("persist device profile failed: {}", stored.error());
    }
    emit_device_name_updated(*s.events, *id, new_name);
    // The device payload is emitted only while the adapter still lists the peripheral.
    // emit_device_payload also skips entries that lack a display name or a reading.
    if (auto p = co_await find_cached_peripheral(**adapter, *id))
        co_await emit_device_payload(*s.events, **adapter, *s.registry, p->id(), s.clock());
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> ble_flash_device_led(BleServicesPtr services,
                                                          std::string device_id) {
    const BleServices& s = *services;
    auto id = checked_id(s, device_id);
    if (!id) co_return tl::unexpected(id.error());
    auto adapter = adapter_or(s, kTextNoAdapterFlash);
    if (!adapter) co_return tl::unexpected(adapter.error());
    co_await release_held_device(*s.adapter_state, **adapter, *id);

    Result<std::string> reply;
    {
        // This inner scope releases the gate before the reply is judged and the held device is
        // recorded.
        GateGuard gate = co_await s.gate->lock();
        GattCommand command{flash_led_command(), s.timings.flash_led_timeout, kTraceFlashLed,
                            kExpectFlashLed, parse_flashled_ok};
        // Flash is the only command of the three that passes the event sink to run_gatt_command.
        reply = co_await run_gatt_command(**adapter, *id, command, s.events, nullptr, s.timings);
    }

    Result<std::string> answer;
    if (reply) {
        // A successful flash returns the trimmed reply wrapped in the completion text. A timeout
        // returns an empty string, which is still a success.
        answer = fmt::format("闪灯完成：{}", trim_unicode_space(*reply));
    } else if (std::string_view(reply.error()).starts_with(kTimeoutPrefix)) {
        // The LED flashes for a while without the device always confirming it; the user
        // has seen it or not, so a missing confirmation is not reported as a failure.
        answer = std::string();
    } else {
        co_return tl::unexpected(reply.error());
    }
    // This line is reached on success and on timeout alike, so a flash whose confirmation timed
    // out still marks the device as held.
    s.adapter_state->set_held_device_id(*id);
    co_return answer;
}

asio::awaitable<Result<std::string>> ble_sync_device_time(BleServicesPtr services,
                                                          std::string device_id) {
    const BleServices& s = *services;
    auto id = checked_id(s, device_id);
    if (!id) co_return tl::unexpected(id.error());
    auto adapter = adapter_or(s, kTextNoAdapterSync);
    if (!adapter) co_return tl::unexpected(adapter.error());
    co_await release_held_device(*s.adapter_state, **adapter, *id);

    Result<std::string> reply;
    {
        GateGuard gate = co_await s.gate->lock();
        // The clock is read once the gate is ours, so a long queue does not set it late.
        GattCommand command{set_date_command(s.clock()),
                            s.timings.set_date_timeout, kTraceSync, kExpectSetDate,
                            parse_setdate_ok};
        reply = co_await run_gatt_command(**adapter, *id, command, nullptr, nullptr, s.timings);
    }
    // Unlike flash, sync records the held device only when the device confirmed. The reply text is
    // discarded and the fixed completion text is returned.
    if (!reply) co_return tl::unexpected(reply.error());
    s.adapter_state->set_held_device_id(*id);
    co_return std::string(kTextSyncDone);
}

}  // namespace corvalt::ble
