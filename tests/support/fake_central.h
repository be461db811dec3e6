// An in-process central for tests of the BLE service: adapters, peripherals and their
// GATT behaviour are scripted from the test, every call is recorded, and every operation
// can be delayed, failed or made to hang (a hang ends only by cancellation, which is how
// time-outs above are exercised). Safe to drive from the test thread while the code under
// test runs on a runtime pool.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.h"
#include "tallo/tallo.h"

namespace corvalt::ble::fake {

// What one call does: wait (cancellably), then succeed or fail with the text.
struct Step {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> error;

    static Step ok() { return {}; }
    static Step fail(std::string text) { return {std::chrono::milliseconds(0), std::move(text)}; }
    static Step after(std::chrono::milliseconds d, std::optional<std::string> error = {}) {
        return {d, std::move(error)};
    }
    // Never completes on its own.
    static Step hang() { return {std::chrono::hours(24 * 365), std::nullopt}; }
};

enum class Op {
    CreateManager,
    Adapters,
    AdapterInfo,
    StartScan,
    StopScan,
    Events,
    Peripherals,
    Peripheral,
    Properties,
    IsConnected,
    Connect,
    Disconnect,
    Discover,
    Subscribe,
    Unsubscribe,
    Notifications,
    WriteWithResponse,
    WriteWithoutResponse,
};

// Per-object script: queued steps are used once each, in order; when the queue of an
// operation is empty its default step applies (success without delay unless set).
class Script {
public:
    void push(Op op, Step step);
    void set_default(Op op, Step step);
    Step next(Op op);
    void clear();

private:
    std::mutex mutex_;
    std::map<Op, std::deque<Step>> queued_;
    std::map<Op, Step> defaults_;
};

// A notification the fake device sends in answer to a write, after a delay.
struct FakeReply {
    Uuid characteristic;
    Bytes value;
    std::chrono::milliseconds delay{0};
};
using Responder = std::function<std::vector<FakeReply>(const Characteristic& target,
                                                       const Bytes& written)>;

// The counters' GATT layout: service FFE0 with FFE1 (write) and FFE4 (notify).
Uuid counter_service_uuid();
Uuid counter_write_uuid();
Uuid counter_notify_uuid();
std::vector<Characteristic> counter_characteristics();

// Answers the counters' text commands as a healthy counter would: "@date...": "SetDateOK",
// "@getname/": "[n]<name>[/n]" (or "[n][/n]" when name is none), "@setname<x>/":
// "SetNameOK" (and takes the name), "@flashled/": "flashledOK". Other texts get nothing.
Responder counter_responder(std::shared_ptr<std::optional<std::string>> name,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
Responder counter_responder(std::optional<std::string> name,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// A counter's advertisement payload for this reading: the 16-byte block enciphered with
// the key (reserved bytes filled from `salt`, so repeated readings differ like on air).
Bytes encrypt_reading(const tallo::AdvReading& reading,
                      const tallo::AdvKey& key = tallo::builtin_advertisement_key(),
                      std::uint8_t salt = 0);

class FakeAdapter;

class FakePeripheral : public Peripheral, public std::enable_shared_from_this<FakePeripheral> {
public:
    FakePeripheral(PeripheralId id, PeripheralProperties props);

    // ---- scripting ----
    Script& script() { return script_; }
    void set_properties(std::optional<PeripheralProperties> props);
    // The full GATT table the device has; each discovery makes it known unless a
    // discovery result is queued below.
    void set_gatt_table(std::vector<Characteristic> chars);
    // What the next discoveries find, one entry per discovery (e.g. nothing at first).
    void queue_discovery_result(std::vector<Characteristic> found);
    // Whether known characteristics survive a disconnect (BlueZ with a GATT cache).
    void set_keep_characteristics_on_disconnect(bool keep);
    void set_responder(Responder responder);
    // Marks the device connected or not without going through connect().
    void set_connected(bool connected);
    // A notification from the device, now.
    void notify(const Uuid& characteristic, Bytes value);
    void notify_text(std::string_view text);
    // The link drops: not connected, notification streams end, a disconnected event.
    void drop_link();

    // ---- observation ----
    std::vector<std::string> calls() const;  // "connect", "write-req ffe1 @getname/", ...
    void clear_calls();
    std::vector<Bytes> written() const;
    int count(std::string_view call_prefix) const;
    bool connected() const;
    std::size_t notification_receivers() const { return notify_source_.receiver_count(); }

    // ---- Peripheral ----
    PeripheralId id() const override { return id_; }
    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override;
    asio::awaitable<Result<bool>> is_connected() override;
    asio::awaitable<Status> connect() override;
    asio::awaitable<Status> disconnect() override;
    asio::awaitable<Status> discover_services() override;
    std::vector<Characteristic> characteristics() const override;
    asio::awaitable<Status> subscribe(Characteristic c) override;
    asio::awaitable<Status> unsubscribe(Characteristic c) override;
    asio::awaitable<Result<EventStream<ValueNotification>>> notifications() override;
    asio::awaitable<Status> write(Characteristic c, Bytes value, WriteType type) override;

private:
    friend class FakeAdapter;
    void record(std::string call);
    void attach(std::weak_ptr<FakeAdapter> adapter);
    void close_streams() { notify_source_.close(); }

    const PeripheralId id_;
    Script script_;
    mutable std::mutex mutex_;
    std::optional<PeripheralProperties> props_;
    std::vector<Characteristic> table_;
    std::vector<Characteristic> known_;
    std::deque<std::vector<Characteristic>> discovery_results_;
    bool keep_chars_ = false;
    bool connected_ = false;
    Responder responder_;
    std::vector<std::string> calls_;
    std::vector<Bytes> written_;
    std::weak_ptr<FakeAdapter> adapter_;
    StreamSource<ValueNotification> notify_source_{256};
};

class FakeAdapter : public Adapter, public std::enable_shared_from_this<FakeAdapter> {
public:
    explicit FakeAdapter(std::string info);

    Script& script() { return script_; }
    std::shared_ptr<FakePeripheral> add_peripheral(PeripheralId id, PeripheralProperties props);
    // Identifier from a 12-hex-digit address tail, as the BlueZ backend forms it.
    std::shared_ptr<FakePeripheral> add_counter(std::string_view address_hex12,
                                                std::optional<std::string> local_name);
    void remove_peripheral(const PeripheralId& id);
    // Central events to every open events() receiver.
    void emit(CentralEvent event);
    // An advertisement of a known peripheral: its properties take the manufacturer data
    // (and the name and signal strength when given) and a manufacturer-data event follows.
    void advertise(const PeripheralId& id, std::map<std::uint16_t, Bytes> manufacturer_data,
                   std::optional<std::int16_t> rssi = std::nullopt);
    // Ends every events() receiver (the system's stream ended).
    void end_events();
    // Ends every stream of the adapter and its peripherals for good (central shut down).
    void close_streams();

    bool scanning() const;
    std::vector<ScanFilter> scan_filters() const;  // one per start_scan call
    int stop_scan_calls() const;
    int peripheral_list_calls() const;
    std::size_t event_receivers() const { return events_.receiver_count(); }

    asio::awaitable<Result<std::string>> adapter_info() override;
    asio::awaitable<Status> start_scan(ScanFilter filter) override;
    asio::awaitable<Status> stop_scan() override;
    asio::awaitable<Result<EventStream<CentralEvent>>> events() override;
    asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override;
    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override;

private:
    std::string info_;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
    bool scanning_ = false;
    std::vector<ScanFilter> filters_;
    int stop_calls_ = 0;
    int list_calls_ = 0;
    StreamSource<CentralEvent> events_{4096};
};

class FakeManager;

// The system as the fake sees it: every manager lists the same adapters.
class FakeCentral : public Central, public std::enable_shared_from_this<FakeCentral> {
public:
    Script& script() { return script_; }
    std::shared_ptr<FakeAdapter> add_adapter(std::string info = "hci0 (00:00:00:00:00:01)");
    void remove_adapters();
    std::vector<std::shared_ptr<FakeAdapter>> adapter_list() const;
    int managers_created() const;

    asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() override;
    // Closes the streams of every adapter it ever had; later managers fail.
    void shutdown() override;

private:
    friend class FakeManager;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeAdapter>> adapters_;
    std::vector<std::shared_ptr<FakeAdapter>> every_adapter_;  // also the removed ones
    int managers_ = 0;
    bool shut_down_ = false;
};

// Plays one step: waits its delay on the caller's executor (cancellable) and answers its
// outcome.
asio::awaitable<Status> play(Step step);

// Identifier of a device address "aabbccddeeff" as the BlueZ backend forms it.
PeripheralId id_from_address_hex(std::string_view hex12);

}  // namespace corvalt::ble::fake
