// The BLE central as the BLE service uses it. Everything above this header (scan task,
// GATT sessions, commands) is written against these classes only; the BlueZ backend
// (ble/bluez) and the in-process test fake (tests/support/fake_central.h) implement them.
//
// Conventions every implementation keeps:
// - Every operation that may talk to the system is an awaitable that runs on the caller's
//   executor and honours cancellation: `op || timer` (awaitable_operators) or a cancelled
//   parent abandons the wait cleanly; nothing completes later into a dead coroutine.
// - Failures are values: Result<T> holds the error text, "Name: message" in the system's
//   own words. A failure that means the link to the peripheral is gone starts with
//   kDisconnectedPrefix, which the recovery rules above look for.
// - Arguments are taken by value: an awaitable starts when it is first resumed, which
//   for a spawned one is after the caller's temporaries are gone.
// - Handles are shared: several Peripheral handles may designate the same device, and a
//   connect or disconnect through one is seen through all.
#pragma once

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ble/stream.h"
#include "ble/uuid.h"

namespace corvalt::ble {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kDisconnectedPrefix = "Peripheral disconnected: ";

// ---- central events ------------------------------------------------------------------

enum class AdapterState { Unknown, PoweredOn, PoweredOff };
// "Unknown", "PoweredOn", "PoweredOff".
const char* adapter_state_name(AdapterState state);

struct DeviceDiscovered {
    PeripheralId id;
};
struct DeviceUpdated {
    PeripheralId id;
};
struct DeviceConnected {
    PeripheralId id;
};
struct DeviceDisconnected {
    PeripheralId id;
};
// Company identifier -> payload, ordered by company identifier.
struct ManufacturerDataAdvertisement {
    PeripheralId id;
    std::map<std::uint16_t, Bytes> manufacturer_data;
};
// Service UUID -> payload, ordered by UUID.
struct ServiceDataAdvertisement {
    PeripheralId id;
    std::map<Uuid, Bytes> service_data;
};
struct ServicesAdvertisement {
    PeripheralId id;
    std::vector<Uuid> services;
};
struct StateUpdate {
    AdapterState state;
};

using CentralEvent =
    std::variant<DeviceDiscovered, DeviceUpdated, DeviceConnected, DeviceDisconnected,
                 ManufacturerDataAdvertisement, ServiceDataAdvertisement,
                 ServicesAdvertisement, StateUpdate>;

// ---- scanning ------------------------------------------------------------------------

// Empty: every advertising device is reported.
struct ScanFilter {
    std::vector<Uuid> services;
};

// ---- peripherals ---------------------------------------------------------------------

struct PeripheralProperties {
    std::string address;                   // "AA:BB:CC:DD:EE:FF" where the system gives one
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::map<std::uint16_t, Bytes> manufacturer_data;
    std::map<Uuid, Bytes> service_data;
    std::vector<Uuid> services;
};

// Property bits of a characteristic, as far as the service looks at them.
enum CharProps : std::uint8_t {
    kCharRead = 1,
    kCharWriteWithoutResponse = 2,
    kCharWrite = 4,
    kCharNotify = 8,
    kCharIndicate = 16,
};

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties = 0;

    auto operator<=>(const Characteristic&) const = default;
    bool operator==(const Characteristic&) const = default;
};

struct ValueNotification {
    Uuid uuid;  // the characteristic that sent it
    Bytes value;
};

enum class WriteType { WithResponse, WithoutResponse };

class Peripheral {
public:
    virtual ~Peripheral() = default;

    virtual PeripheralId id() const = 0;
    // What the adapter currently knows; none when it knows nothing of the device any more.
    virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
    virtual asio::awaitable<Result<bool>> is_connected() = 0;
    virtual asio::awaitable<Status> connect() = 0;
    virtual asio::awaitable<Status> disconnect() = 0;
    // Completes when the device's services are known; characteristics() then lists them.
    virtual asio::awaitable<Status> discover_services() = 0;
    // The characteristics found by the last discovery, in the system's order. Sends
    // nothing to the device.
    virtual std::vector<Characteristic> characteristics() const = 0;
    virtual asio::awaitable<Status> subscribe(Characteristic characteristic) = 0;
    virtual asio::awaitable<Status> unsubscribe(Characteristic characteristic) = 0;
    // Every notification of the peripheral from now on, whatever the characteristic. Ends
    // when the link drops or the central goes away.
    virtual asio::awaitable<Result<EventStream<ValueNotification>>> notifications() = 0;
    virtual asio::awaitable<Status> write(Characteristic characteristic, Bytes value,
                                          WriteType type) = 0;
};

// ---- adapters and the manager --------------------------------------------------------

class Adapter {
public:
    virtual ~Adapter() = default;

    // A short human description, e.g. "hci0 (AA:BB:CC:DD:EE:FF)".
    virtual asio::awaitable<Result<std::string>> adapter_info() = 0;
    virtual asio::awaitable<Status> start_scan(ScanFilter filter) = 0;
    virtual asio::awaitable<Status> stop_scan() = 0;
    // Central events from now on. Ends when the adapter or the manager goes away.
    virtual asio::awaitable<Result<EventStream<CentralEvent>>> events() = 0;
    // The peripherals the adapter knows (heard or connected), in a stable order.
    virtual asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() = 0;
    // One known peripheral; an error when the adapter does not know it.
    virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// The entry point the service is given: makes managers (each its own session with the
// system, so two managers' scans do not disturb each other).
class Central {
public:
    virtual ~Central() = default;
    virtual asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() = 0;
    // Ends every session this central made: its threads are stopped and joined, every
    // stream ends and every call in flight or made later fails. What waits on them resumes
    // on its own executor, so an owner that shuts the central down while its runtime still
    // runs can then tear down in any order. Idempotent.
    virtual void shutdown() = 0;
};

// The identifier text used as registry key, event id and database device_id.
inline std::string peripheral_id_text(const PeripheralId& id) { return id.to_string(); }

// A device address ("AA:BB:CC:DD:EE:FF", either case) as peripheral identifier:
// 00000000-0000-0000-0000- followed by the 12 address digits. Stable and reversible, so an
// identifier given back by the page can be compared with the cached ones.
std::optional<PeripheralId> peripheral_id_from_address(std::string_view address);

// The peripheral id of an event, or none for adapter events.
std::optional<PeripheralId> event_peripheral(const CentralEvent& event);

}  // namespace corvalt::ble
