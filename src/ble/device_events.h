// The device events the page receives ("tallo-device", "device-init-ready",
// "device-name-updated", "flash-led-started") and the peripheral lookups behind them.
// Registry entries are held for one read or write at a time and never across a wait.
// The awaitables take the adapter, sink and registry by reference: the caller keeps them
// alive until the operation ends (they are shared states that live for the whole run).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.h"
#include "ble/registry.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/local_time.h"

namespace corvalt::ble {

inline constexpr const char* kEventTalloDevice = "tallo-device";
inline constexpr const char* kEventDeviceInitReady = "device-init-ready";
inline constexpr const char* kEventDeviceNameUpdated = "device-name-updated";
inline constexpr const char* kEventFlashLedStarted = "flash-led-started";
// A collection run ended by itself (not by ble_stop_scan); payload null.
inline constexpr const char* kEventBleScanEnded = "ble-scan-ended";

struct TalloDevicePayload {
    std::string id;
    std::string name;
    std::uint32_t incremental = 0;
    std::uint32_t today_count = 0;
    std::uint32_t broadcast_date_yyyymmdd = 0;
    std::string updated_at;
    bool synced = false;
    bool init_ready = false;
    std::optional<std::int16_t> rssi;

    Json to_json() const;
};

struct DeviceNamePayload {
    std::string device_id;
    std::string name;
    Json to_json() const;
};

struct FlashLedStartedPayload {
    std::string device_id;
    Json to_json() const;
};

// What the adapter reports of a peripheral; both absent when it cannot be read.
struct PeripheralReadout {
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
};

// The stored display name of a device (storage side), none when there is none or the
// store cannot answer.
using NameLookup = std::function<std::optional<std::string>(const std::string& device_id)>;

asio::awaitable<PeripheralReadout> read_peripheral_properties(Adapter& adapter, PeripheralId id);

// Creates the entry when missing; replaces advertised_name when a name is reported.
asio::awaitable<void> refresh_registry_entry(Adapter& adapter, DeviceRegistry& registry,
                                             PeripheralId id);

// Fills in custom_name from the store when the entry has none; never creates an entry.
void hydrate_cached_profile(const NameLookup& lookup, DeviceRegistry& registry,
                            const std::string& device_id);

// The increment of a new day count against the baseline: 0 without a baseline, the count
// itself when it dropped below the baseline (a new day), else the rise.
std::uint32_t payload_increment(std::optional<std::uint16_t> baseline, std::uint16_t laps);

// Emits "tallo-device" when the device has an entry, a display name and a reading; moves
// payload_baseline under the same exclusive access that takes the increment. `now` is the
// event's updatedAt.
asio::awaitable<void> emit_device_payload(EventSink& sink, Adapter& adapter,
                                          DeviceRegistry& registry, PeripheralId id,
                                          SystemTime now);

void emit_device_init_ready(EventSink& sink, const std::string& device_id,
                            const std::string& name);
void emit_device_name_updated(EventSink& sink, const std::string& device_id,
                              const std::string& name);
void emit_flash_led_started(EventSink& sink, const std::string& device_id);
void emit_scan_ended(EventSink& sink);

// The first peripheral whose identifier text equals device_id exactly.
std::shared_ptr<Peripheral> find_peripheral_by_id(
    const std::vector<std::shared_ptr<Peripheral>>& peripherals, const std::string& device_id);
// Same over the adapter's known peripherals; none when the list cannot be read.
asio::awaitable<std::shared_ptr<Peripheral>> find_cached_peripheral(Adapter& adapter,
                                                                    std::string device_id);

}  // namespace corvalt::ble
