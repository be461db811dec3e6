// The scan trace: lines the page shows in its BLE scan log window, emitted as
// "ble-debug-log". They go to the page only, never to the daily log file.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.h"
#include "core/events.h"
#include "core/json.h"

namespace corvalt::ble {

inline constexpr const char* kEventBleDebugLog = "ble-debug-log";
// Stands for "no device" in adapter and scan lines (U+2014).
inline constexpr const char* kNoDeviceId = "—";

// Trace kinds and their fixed texts.
namespace trace {
inline constexpr const char* kScanInfo = "scan_info";
inline constexpr const char* kScanStopReq = "scan_stop_req";
inline constexpr const char* kScanError = "scan_error";
inline constexpr const char* kAdapterInfo = "adapter_info";
inline constexpr const char* kScanStart = "scan_start";
inline constexpr const char* kDiscovered = "discovered";
inline constexpr const char* kUpdated = "updated";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kMfgData = "mfg_data";
inline constexpr const char* kServiceData = "service_data";
inline constexpr const char* kServicesAdv = "services_adv";
inline constexpr const char* kAdapterState = "adapter_state";
inline constexpr const char* kScanStop = "scan_stop";
inline constexpr const char* kInitTiming = "init_timing";

inline constexpr const char* kTextAlreadyRunning = "扫描已在进行中。";
inline constexpr const char* kTextStopRequested = "停止扫描标记已发送。";
inline constexpr const char* kTextListAdaptersFailed = "枚举适配器失败：{}";
inline constexpr const char* kTextNoAdapter = "未发现可用的蓝牙适配器。";
inline constexpr const char* kTextAdapterInfoUnknown = "?";
inline constexpr const char* kTextScanStarted =
    "已开始扫描 BLE。TalloDavoduz* 且含 0x07D7 厂商广播的设备将填入右侧列表。";
inline constexpr const char* kTextScanLoopEnded = "后台扫描循环结束。";
}  // namespace trace

struct BleDebugLogEntry {
    std::string iso;
    std::string trace;
    std::string id = kNoDeviceId;
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::optional<std::string> detail;

    // Keys in the order iso, trace, id, localName, rssi, detail; absent values as null.
    Json to_json() const;
};

// Local "%Y-%m-%d %H:%M:%S".
std::string now_iso();
// Lower-case text cut to 13 characters and "…": 0000ffe0-0000….
std::string truncate_uuid(const Uuid& uuid);

// Emits the entry; a refused emission becomes the warning
// "emit ble-debug-log failed: {}" and the line is lost.
void emit_payload(EventSink& sink, const BleDebugLogEntry& entry);
// An adapter or scan line: id "—", no name or signal strength.
void debug_log(EventSink& sink, std::string_view kind, std::string detail);
// A device line with what the adapter knows of the device now, detail null.
asio::awaitable<void> emit_peripheral_debug_entry(EventSink& sink, Adapter& adapter,
                                                  std::string kind, PeripheralId id);

// "svc {} … {} bytes" for the first entry, none for an empty map.
std::optional<std::string> service_data_detail(const std::map<Uuid, Bytes>& data);
// "{} service(s): {}" with the first six, cut.
std::string services_adv_detail(const std::vector<Uuid>& services);

}  // namespace corvalt::ble
