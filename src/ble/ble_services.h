// The shared states and collaborators of the BLE service's flows (scan task, worker,
// prewarm, commands), handed over once at start-up. The daily log and the stored device
// names belong to other modules and arrive here as callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "ble/adapter_state.h"
#include "ble/ble_timings.h"
#include "ble/central.h"
#include "ble/gatt_gate.h"
#include "ble/metrics.h"
#include "ble/prewarm.h"
#include "ble/registry.h"
#include "ble/scan_flag.h"
#include "core/events.h"
#include "platform/local_time.h"

namespace corvalt::ble {

// The wall clock the service reads: the counters' clock text and the device events' times.
using WallClock = std::function<SystemTime()>;

// Appends one line to the day's log file when logging is on.
using WriteLog = std::function<void(std::string_view level, std::string_view text)>;

// Stored display names (the storage module provides these over its database state).
struct BleStorageHooks {
    using SetCustomName = std::function<void(const std::string& id, const std::string& name)>;

    std::function<tl::expected<void, std::string>(const std::string& id, const std::string& name)>
        persist_device_display_name;
    // Calls set_custom_name once per stored profile.
    std::function<tl::expected<void, std::string>(const SetCustomName& set_custom_name)>
        hydrate_registry_names;
    // None when there is no stored name or the store cannot answer.
    std::function<std::optional<std::string>(const std::string& id)> lookup_device_name;
};

struct BleServices {
    std::shared_ptr<ScanRunningFlag> running;
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<BleAdapterState> adapter_state;
    std::shared_ptr<GattGate> gate;
    std::shared_ptr<GattPrewarmCoordinator> prewarm;
    std::shared_ptr<BleConnectionMetrics> metrics;
    // The page's events; must outlive every task of the service (the application's sink).
    EventSink* events = nullptr;
    // Empty when the application manages no log state.
    WriteLog write_log;
    BleStorageHooks storage;
    // BlueZ in the application, the in-process fake in tests.
    std::shared_ptr<Central> central;
    BleTimings timings;
    WallClock clock = [] { return std::chrono::system_clock::now(); };

    // Every state freshly created, as start-up does; the caller sets the rest.
    static BleServices create_states();
};

using BleServicesPtr = std::shared_ptr<const BleServices>;

}  // namespace corvalt::ble
