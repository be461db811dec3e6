/*
 * Builds the JSON payloads of the device events and sends them through the event sink, logging a
 * refused emit instead of failing. It reads a peripheral's name and signal strength from the
 * adapter and folds them, plus stored names, into registry entries. It also computes the day-count
 * increment. emit_device_payload takes the increment and moves the baseline inside one registry
 * update, then reads RSSI only after that update returns, so no entry is held across a wait.
 */
#include "ble/device_events.h"

#include "core/diag.h"
#include "platform/local_time.h"

namespace corvalt::ble {

Json TalloDevicePayload::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["incremental"] = incremental;
    j["todayCount"] = today_count;
    j["broadcastDateYyyymmdd"] = broadcast_date_yyyymmdd;
    j["updatedAt"] = updated_at;
    j["synced"] = synced;
    j["initReady"] = init_ready;
    // An absent RSSI is sent as JSON null, so the "rssi" key is always present.
    j["rssi"] = rssi ? Json(*rssi) : Json(nullptr);
    return j;
}

Json DeviceNamePayload::to_json() const {
    Json j = Json::object();
    j["deviceId"] = device_id;
    j["name"] = name;
    return j;
}

Json FlashLedStartedPayload::to_json() const {
    Json j = Json::object();
    j["deviceId"] = device_id;
    return j;
}

namespace {
// A refused emit is only logged; callers carry on as if the event had been sent.
void emit_or_warn(EventSink& sink, const char* event, const Json& payload) {
    if (!sink.emit(event, payload)) diag::warn("emit {} failed: {}", event, "event refused");
}
}  // namespace

asio::awaitable<PeripheralReadout> read_peripheral_properties(Adapter& adapter, PeripheralId id) {
    PeripheralReadout out;
    auto peripheral = co_await adapter.peripheral(id);
    // A failed lookup, a null handle and an unreadable property set all give an empty readout; the
    // error text is dropped.
    if (!peripheral || !*peripheral) co_return out;
    auto props = co_await (*peripheral)->properties();
    if (!props || !props->has_value()) co_return out;
    out.local_name = (*props)->local_name;
    out.rssi = (*props)->rssi;
    co_return out;
}

asio::awaitable<void> refresh_registry_entry(Adapter& adapter, DeviceRegistry& registry,
                                             PeripheralId id) {
    const std::string key = peripheral_id_text(id);
    PeripheralReadout props = co_await read_peripheral_properties(adapter, id);
    // upsert creates the entry even when nothing could be read. An existing advertised_name is
    // kept when no name is reported.
    registry.upsert(key, [&](DeviceEntry& e) {
        if (props.local_name) e.advertised_name = *props.local_name;
    });
}

void hydrate_cached_profile(const NameLookup& lookup, DeviceRegistry& registry,
                            const std::string& device_id) {
    // has_name is empty when the device has no entry, so the stored name is still looked up in
    // that case.
    auto has_name = registry.read(device_id, [](const DeviceEntry& e) { return e.custom_name.has_value(); });
    if (has_name && *has_name) return;
    if (!lookup) return;
    std::optional<std::string> stored = lookup(device_id);
    if (!stored) return;
    registry.update(device_id, [&](DeviceEntry& e) {
        // Another writer may have named the device meanwhile; a name from the device or
        // the user is newer than the stored one.
        if (!e.custom_name) e.custom_name = *stored;
    });
}

// Examples: with no baseline, laps 45 gives 0. Baseline 40 and laps 45 gives 5. Baseline 40 and
// laps 3 is a drop, read as a new day, and gives 3.
std::uint32_t payload_increment(std::optional<std::uint16_t> baseline, std::uint16_t laps) {
    if (!baseline) return 0;
    if (laps < *baseline) return laps;
    return static_cast<std::uint32_t>(laps - *baseline);
}

asio::awaitable<void> emit_device_payload(EventSink& sink, Adapter& adapter,
                                          DeviceRegistry& registry, PeripheralId id,
                                          SystemTime now) {
    struct Prepared {
        std::string name;
        std::uint32_t increment;
        std::uint16_t laps;
        std::uint32_t date;
        bool init_ready;
    };
    const std::string key = peripheral_id_text(id);
    // Taking the increment and moving the baseline in one exclusive update keeps two concurrent
    // emits from counting the same rise. For example, with baseline 40 and a reading of 45, the
    // first emit reports 5 and sets the baseline to 45; a second emit then reports 0.
    auto prepared = registry.update(key, [](DeviceEntry& e) -> std::optional<Prepared> {
        auto name = display_name_from_cache(e);
        if (!name || !e.last_reading) return std::nullopt;
        const std::uint16_t laps = e.last_reading->laps_today;
        Prepared p{std::move(*name), payload_increment(e.payload_baseline, laps), laps,
                   e.last_reading->date, e.init_ready};
        e.payload_baseline = laps;
        return p;
    });
    // The outer optional is empty when there is no entry; the inner one is empty when the name or
    // reading is missing. In both cases the baseline is left unchanged and nothing is emitted.
    if (!prepared || !*prepared) co_return;
    const Prepared& p = **prepared;
    // The adapter is awaited only after the registry update has returned, keeping the rule that no
    // entry is held across a wait.
    PeripheralReadout props = co_await read_peripheral_properties(adapter, id);
    TalloDevicePayload payload;
    payload.id = key;
    payload.name = p.name;
    payload.incremental = p.increment;
    payload.today_count = p.laps;
    payload.broadcast_date_yyyymmdd = p.date;
    payload.updated_at = local_time_string(now);
    // Payloads built here always report synced as false.
    payload.synced = false;
    payload.init_ready = p.init_ready;
    payload.rssi = props.rssi;
    emit_or_warn(sink, kEventTalloDevice, payload.to_json());
}

void emit_device_init_ready(EventSink& sink, const std::string& device_id,
                            const std::string& name) {
    emit_or_warn(sink, kEventDeviceInitReady, DeviceNamePayload{device_id, name}.to_json());
}

void emit_device_name_updated(EventSink& sink, const std::string& device_id,
                              const std::string& name) {
    emit_or_warn(sink, kEventDeviceNameUpdated, DeviceNamePayload{device_id, name}.to_json());
}

void emit_flash_led_started(EventSink& sink, const std::string& device_id) {
    emit_or_warn(sink, kEventFlashLedStarted, FlashLedStartedPayload{device_id}.to_json());
}

void emit_scan_ended(EventSink& sink) { emit_or_warn(sink, kEventBleScanEnded, Json(nullptr)); }

std::shared_ptr<Peripheral> find_peripheral_by_id(
    const std::vector<std::shared_ptr<Peripheral>>& peripherals, const std::string& device_id) {
    // Null handles are skipped, and the match is exact text, so device_id must be in the form
    // peripheral_id_text produces.
    for (const auto& p : peripherals)
        if (p && peripheral_id_text(p->id()) == device_id) return p;
    return nullptr;
}

asio::awaitable<std::shared_ptr<Peripheral>> find_cached_peripheral(Adapter& adapter,
                                                                    std::string device_id) {
    auto list = co_await adapter.peripherals();
    // A list that cannot be read is treated the same as a device that is not found.
    if (!list) co_return nullptr;
    co_return find_peripheral_by_id(*list, device_id);
}

}  // namespace corvalt::ble
