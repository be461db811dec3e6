/*
 * Builds the lines of the page's BLE scan log and emits them through the event sink as
 * "ble-debug-log" payloads. debug_log covers adapter and scan lines. emit_peripheral_debug_entry
 * first awaits the adapter's current properties for one device, then emits them. The detail
 * helpers turn service data and advertised service lists into short texts.
 */
#include "ble/scan_trace.h"

#include <fmt/format.h>

#include "ble/device_events.h"
#include "core/diag.h"
#include "platform/local_time.h"

namespace corvalt::ble {

Json BleDebugLogEntry::to_json() const {
    Json j = Json::object();
    j["iso"] = iso;
    j["trace"] = trace;
    j["id"] = id;
    j["localName"] = local_name ? Json(*local_name) : Json(nullptr);
    j["rssi"] = rssi ? Json(*rssi) : Json(nullptr);
    j["detail"] = detail ? Json(*detail) : Json(nullptr);
    return j;
}

std::string now_iso() { return now_local_string(); }

// This always appends "…". A full UUID text keeps its first 13 characters ("0000ffe0-0000"); a
// shorter text would be kept whole.
std::string truncate_uuid(const Uuid& uuid) { return uuid.to_string().substr(0, 13) + "…"; }

void emit_payload(EventSink& sink, const BleDebugLogEntry& entry) {
    if (!sink.emit(kEventBleDebugLog, entry.to_json()))
        diag::warn("emit ble-debug-log failed: {}", "event refused");
}

void debug_log(EventSink& sink, std::string_view kind, std::string detail) {
    BleDebugLogEntry e;
    e.iso = now_iso();
    e.trace = std::string(kind);
    e.detail = std::move(detail);
    emit_payload(sink, e);
}

asio::awaitable<void> emit_peripheral_debug_entry(EventSink& sink, Adapter& adapter,
                                                  std::string kind, PeripheralId id) {
    // The name and signal strength come from this read, taken when the line is emitted; detail is
    // left null.
    PeripheralReadout props = co_await read_peripheral_properties(adapter, id);
    BleDebugLogEntry e;
    e.iso = now_iso();
    e.trace = std::move(kind);
    e.id = peripheral_id_text(id);
    e.local_name = std::move(props.local_name);
    e.rssi = props.rssi;
    emit_payload(sink, e);
}

std::optional<std::string> service_data_detail(const std::map<Uuid, Bytes>& data) {
    if (data.empty()) return std::nullopt;
    // std::map is ordered, so only the smallest UUID's entry is reported; the others are ignored.
    const auto& [uuid, bytes] = *data.begin();
    return fmt::format("svc {} … {} bytes", truncate_uuid(uuid), bytes.size());
}

std::string services_adv_detail(const std::vector<Uuid>& services) {
    std::string list;
    // The count printed is the full size. With 8 services the text reads "8 service(s): " followed
    // by the first six cut UUIDs.
    for (std::size_t i = 0; i < services.size() && i < 6; ++i) {
        if (i > 0) list += ", ";
        list += truncate_uuid(services[i]);
    }
    return fmt::format("{} service(s): {}", services.size(), list);
}

}  // namespace corvalt::ble
