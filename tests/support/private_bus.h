// A private D-Bus bus with the fake BlueZ on it, for integration and end-to-end tests.
// PrivateBus starts `dbus-daemon` with a permissive configuration in a temporary folder
// and points DBUS_SYSTEM_BUS_ADDRESS at it (so the code under test, which talks to "the
// system bus", reaches it); start_fake_bluez() runs tests/fakes/fake_bluez.py there and
// waits until it owns org.bluez. Both processes are ended by their ids on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class Variant;
}  // namespace sdbus

namespace corvalt::testing {

class FakeBluezControl;

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

    // Starts the fake with these command-line options (see fake_bluez.py --help) and
    // waits for it. Throws when it does not come up.
    void start_fake_bluez(const std::vector<std::string>& options = {});
    void stop_fake_bluez();
    bool fake_running() const { return fake_pid_ > 0; }

    // A control handle on the running fake.
    FakeBluezControl& control();

    // Path of the fake's call log (written when started with log_calls = true).
    std::string call_log_path() const { return dir_ + "/fake-calls.log"; }

private:
    std::string dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t fake_pid_ = -1;
    std::string old_env_;
    bool had_env_ = false;
    std::unique_ptr<FakeBluezControl> control_;
};

// Calls com.corvalt.FakeBlueZ on /com/corvalt/fake synchronously.
class FakeBluezControl {
public:
    explicit FakeBluezControl(const std::string& address);
    ~FakeBluezControl();

    // Returns the device's object path. laps < 0: a random start.
    std::string add_counter(const std::string& address, const std::string& name, int laps = -1,
                            bool present = false);
    // A device that is no counter, with these manufacturer data entries.
    std::string add_advertiser(const std::string& address, const std::string& name,
                               const std::map<std::uint16_t, std::vector<std::uint8_t>>& mfg);
    void set_service_data(const std::string& address,
                          const std::map<std::string, std::vector<std::uint8_t>>& data,
                          const std::vector<std::string>& uuids);
    void remove_device(const std::string& address);
    void set_laps(const std::string& address, std::uint16_t laps);
    void set_date(const std::string& address, std::uint32_t yyyymmdd);
    void set_advertising(const std::string& address, bool on);
    void set_fault_int(const std::string& address, const std::string& fault, std::int32_t value);
    void set_fault_bool(const std::string& address, const std::string& fault, bool value);
    void set_fault_text(const std::string& address, const std::string& fault, const std::string& value);
    void drop_link(const std::string& address);
    void notify(const std::string& address, const std::string& bytes);
    void set_powered(int adapter, bool on);
    void set_interval(std::uint32_t ms);
    std::vector<std::string> calls();
    void clear_calls();
    std::uint64_t emitted();
    // The unique names with a discovery running on that adapter.
    std::vector<std::string> discovery_sessions(int adapter);
    // bluetoothd restarting: org.bluez has no owner for down_ms, then the fake owns it again.
    void restart(std::uint32_t down_ms);
    // The control's own connection: a second client on the bus, for messages of a test's own.
    sdbus::IConnection& connection();

private:
    void set_fault(const std::string& address, const std::string& fault, const sdbus::Variant& v);
    std::unique_ptr<sdbus::IConnection> conn_;
};

}  // namespace corvalt::testing
