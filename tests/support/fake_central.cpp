/*
 * Implements the scripted test central. Every fake operation first takes its next Step from the
 * owning object's Script and awaits play, which may delay on the caller's executor or fail, before
 * it reads or changes any state. FakeCentral owns adapters, each FakeAdapter owns peripherals and
 * an event StreamSource, and each FakePeripheral keeps a weak pointer back to its adapter so it
 * can emit connect and disconnect events. State sits behind per-object mutexes, and streams and
 * adapters are called only after those locks are released. Writes feed an optional Responder,
 * whose replies become notifications either at once or from detached timers.
 */
#include "support/fake_central.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include <openssl/evp.h>

namespace corvalt::ble::fake {

namespace {

// Shortens a UUID whose text starts with "0000" and continues at offset 8 with the fixed base
// suffix, so that "0000ffe1-0000-1000-8000-00805f9b34fb" becomes "ffe1"; any other text is
// returned whole.
std::string short_uuid(const Uuid& uuid) {
    // ffe1 for the SIG-based ones, the whole text otherwise; only used in call records.
    auto text = uuid.to_string();
    if (text.substr(8) == "-0000-1000-8000-00805f9b34fb" && text.starts_with("0000"))
        return text.substr(4, 4);
    return text;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// ---- Script ------------------------------------------------------------------------

void Script::push(Op op, Step step) {
    std::lock_guard lock(mutex_);
    // operator[] creates the deque for an operation on its first push.
    queued_[op].push_back(std::move(step));
}

void Script::set_default(Op op, Step step) {
    std::lock_guard lock(mutex_);
    defaults_[op] = std::move(step);
}

// A queued step is consumed once, first in first out; the default is copied and stays in place;
// with neither, the call succeeds at once. For example, push(Connect, fail("x")) makes the next
// connect fail and every later one succeed.
Step Script::next(Op op) {
    std::lock_guard lock(mutex_);
    auto& q = queued_[op];
    if (!q.empty()) {
        Step s = std::move(q.front());
        q.pop_front();
        return s;
    }
    auto it = defaults_.find(op);
    return it == defaults_.end() ? Step::ok() : it->second;
}

// Drops queued steps and defaults alike, so every later call succeeds without delay.
void Script::clear() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    defaults_.clear();
}

// A zero delay skips the timer entirely; otherwise the wait runs on the awaiting coroutine's
// executor, so Step::hang ends only when that coroutine is cancelled. The error is reported after
// the delay, so Step::after(50ms, "x") waits 50 ms and then fails with "x".
asio::awaitable<Status> play(Step step) {
    if (step.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (step.error) co_return tl::unexpected(*step.error);
    co_return Status{};
}

// ---- counter layout ------------------------------------------------------------------

Uuid counter_service_uuid() { return Uuid::from_u16(0xFFE0); }
Uuid counter_write_uuid() { return Uuid::from_u16(0xFFE1); }
Uuid counter_notify_uuid() { return Uuid::from_u16(0xFFE4); }

// The write characteristic has both write flags, so either write path can be exercised against the
// same table.
std::vector<Characteristic> counter_characteristics() {
    return {
        {counter_write_uuid(), counter_service_uuid(), kCharWrite | kCharWriteWithoutResponse},
        {counter_notify_uuid(), counter_service_uuid(), kCharNotify},
    };
}

// Tests can keep the shared name to preset it or read back a "@setname" result. Copies of the
// responder share name_mutex, because writes on several coroutines may call it concurrently. Each
// answer is a single notification on FFE4 that carries the given delay.
Responder counter_responder(std::shared_ptr<std::optional<std::string>> name,
                            std::chrono::milliseconds delay) {
    auto name_mutex = std::make_shared<std::mutex>();
    return [name, name_mutex, delay](const Characteristic& target,
                                     const Bytes& written) -> std::vector<FakeReply> {
        // Writes to any characteristic other than FFE1 get no reply.
        if (target.uuid != counter_write_uuid()) return {};
        std::string text = as_text(written);
        auto reply = [&](std::string t) {
            return std::vector<FakeReply>{{counter_notify_uuid(), Bytes(t.begin(), t.end()), delay}};
        };
        // Only the "@date" prefix and the trailing slash are checked, not the date text itself.
        if (text.starts_with("@date") && text.ends_with("/")) return reply("SetDateOK");
        if (text == "@getname/") {
            std::lock_guard lock(*name_mutex);
            return reply("[n]" + name->value_or("") + "[/n]");
        }
        // size > 9 demands at least one character between "@setname" (8 characters) and "/". For
        // "@setnameBob/" (size 12), substr(8, 3) yields "Bob"; "@setname/" gets no reply and
        // leaves the name unchanged.
        if (text.starts_with("@setname") && text.ends_with("/") && text.size() > 9) {
            std::lock_guard lock(*name_mutex);
            *name = text.substr(8, text.size() - 9);
            return reply("SetNameOK");
        }
        if (text == "@flashled/") return reply("flashledOK");
        return {};
    };
}

// The name lives in a fresh shared holder that the caller never sees, so renames made over the air
// cannot be read back through this overload.
Responder counter_responder(std::optional<std::string> name, std::chrono::milliseconds delay) {
    return counter_responder(std::make_shared<std::optional<std::string>>(std::move(name)), delay);
}

// Splits the digits into pairs joined by ':' while keeping their case, so "aabbccddeeff" becomes
// "aa:bb:cc:dd:ee:ff". If the address is rejected, a default-constructed identifier is returned.
PeripheralId id_from_address_hex(std::string_view hex12) {
    std::string address;
    for (std::size_t i = 0; i < hex12.size(); i += 2) {
        if (!address.empty()) address.push_back(':');
        address.append(hex12.substr(i, 2));
    }
    auto id = peripheral_id_from_address(address);
    return id.value_or(PeripheralId{});
}

// ---- FakePeripheral ------------------------------------------------------------------

FakePeripheral::FakePeripheral(PeripheralId id, PeripheralProperties props)
    : id_(id), props_(std::move(props)) {}

// The link is weak because the adapter owns its peripherals through shared_ptr.
void FakePeripheral::attach(std::weak_ptr<FakeAdapter> adapter) {
    std::lock_guard lock(mutex_);
    adapter_ = std::move(adapter);
}

void FakePeripheral::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakePeripheral::set_properties(std::optional<PeripheralProperties> props) {
    std::lock_guard lock(mutex_);
    props_ = std::move(props);
}

void FakePeripheral::set_gatt_table(std::vector<Characteristic> chars) {
    std::lock_guard lock(mutex_);
    table_ = std::move(chars);
}

void FakePeripheral::queue_discovery_result(std::vector<Characteristic> found) {
    std::lock_guard lock(mutex_);
    discovery_results_.push_back(std::move(found));
}

void FakePeripheral::set_keep_characteristics_on_disconnect(bool keep) {
    std::lock_guard lock(mutex_);
    keep_chars_ = keep;
}

void FakePeripheral::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void FakePeripheral::set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

// Pushes straight to every current notifications() receiver without taking mutex_.
void FakePeripheral::notify(const Uuid& characteristic, Bytes value) {
    notify_source_.push(ValueNotification{characteristic, std::move(value)});
}

void FakePeripheral::notify_text(std::string_view text) {
    notify(counter_notify_uuid(), Bytes(text.begin(), text.end()));
}

// State changes and the adapter lookup happen under the lock; ending streams and emitting the
// event happen after it is released. Unlike disconnect(), this always emits DeviceDisconnected,
// even when the device was already disconnected, as long as the adapter still exists.
void FakePeripheral::drop_link() {
    std::shared_ptr<FakeAdapter> adapter;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        if (!keep_chars_) known_.clear();
        adapter = adapter_.lock();
    }
    // Ends the current receivers only; a later notifications() call can subscribe again, whereas
    // close_streams ends the source.
    notify_source_.end_current();
    if (adapter) adapter->emit(DeviceDisconnected{id_});
}

std::vector<std::string> FakePeripheral::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Also forgets the written payloads, so written() restarts together with calls().
void FakePeripheral::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    written_.clear();
}

std::vector<Bytes> FakePeripheral::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// Prefix match, so count("write-") counts both "write-req" and "write-cmd" records.
int FakePeripheral::count(std::string_view call_prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
        return c.starts_with(call_prefix);
    }));
}

bool FakePeripheral::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// The call is recorded before its step plays, so calls that fail or hang still show up; the
// properties are read after the delay, so changes made meanwhile are returned.
asio::awaitable<Result<std::optional<PeripheralProperties>>> FakePeripheral::properties() {
    record("properties");
    auto st = co_await play(script_.next(Op::Properties));
    if (!st) co_return tl::unexpected(st.error());
    std::lock_guard lock(mutex_);
    co_return props_;
}

asio::awaitable<Result<bool>> FakePeripheral::is_connected() {
    record("is_connected");
    auto st = co_await play(script_.next(Op::IsConnected));
    if (!st) co_return tl::unexpected(st.error());
    std::lock_guard lock(mutex_);
    co_return connected_;
}

// A failed step leaves the state untouched. DeviceConnected is emitted only on a transition from
// disconnected, so a second connect is recorded but emits nothing.
asio::awaitable<Status> FakePeripheral::connect() {
    record("connect");
    auto st = co_await play(script_.next(Op::Connect));
    if (!st) co_return st;
    std::shared_ptr<FakeAdapter> adapter;
    bool was = false;
    {
        std::lock_guard lock(mutex_);
        was = connected_;
        connected_ = true;
        adapter = adapter_.lock();
    }
    if (!was && adapter) adapter->emit(DeviceConnected{id_});
    co_return Status{};
}

// Goes through drop_link only when the device was connected, so disconnecting an idle device emits
// no event.
asio::awaitable<Status> FakePeripheral::disconnect() {
    record("disconnect");
    auto st = co_await play(script_.next(Op::Disconnect));
    if (!st) co_return st;
    bool was = connected();
    if (was) {
        drop_link();
    }
    co_return Status{};
}

// The scripted step plays before the connection is checked. The error text begins with
// kDisconnectedPrefix so callers can recognise it as a lost link. Queued results apply one per
// discovery; after them the full table applies. Queuing {} makes the first discovery find nothing
// and the second find the table.
asio::awaitable<Status> FakePeripheral::discover_services() {
    record("discover");
    auto st = co_await play(script_.next(Op::Discover));
    if (!st) co_return st;
    std::lock_guard lock(mutex_);
    if (!connected_)
        co_return tl::unexpected(std::string(kDisconnectedPrefix) +
                                 "org.bluez.Error.NotConnected: Not Connected");
    if (!discovery_results_.empty()) {
        known_ = std::move(discovery_results_.front());
        discovery_results_.pop_front();
    } else {
        known_ = table_;
    }
    co_return Status{};
}

std::vector<Characteristic> FakePeripheral::characteristics() const {
    std::lock_guard lock(mutex_);
    return known_;
}

// Only records the call and plays the step; notifications reach receivers whether or not anything
// subscribed.
asio::awaitable<Status> FakePeripheral::subscribe(Characteristic c) {
    record("subscribe " + short_uuid(c.uuid));
    co_return co_await play(script_.next(Op::Subscribe));
}

asio::awaitable<Status> FakePeripheral::unsubscribe(Characteristic c) {
    record("unsubscribe " + short_uuid(c.uuid));
    co_return co_await play(script_.next(Op::Unsubscribe));
}

// Each receiver is bound to the caller's executor.
asio::awaitable<Result<EventStream<ValueNotification>>> FakePeripheral::notifications() {
    record("notifications");
    auto st = co_await play(script_.next(Op::Notifications));
    if (!st) co_return tl::unexpected(st.error());
    co_return notify_source_.subscribe(co_await asio::this_coro::executor);
}

// The write is recorded with its text before the step; the payload is stored and the responder
// consulted only after the step succeeds.
asio::awaitable<Status> FakePeripheral::write(Characteristic c, Bytes value,
                                              WriteType type) {
    const bool req = type == WriteType::WithResponse;
    record(std::string(req ? "write-req " : "write-cmd ") + short_uuid(c.uuid) + " " +
           as_text(value));
    auto st = co_await play(script_.next(req ? Op::WriteWithResponse : Op::WriteWithoutResponse));
    if (!st) co_return st;
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        written_.push_back(value);
        // The responder is copied under the lock and called outside it, so it may take its own
        // locks.
        responder = responder_;
    }
    if (!responder) co_return Status{};
    auto ex = co_await asio::this_coro::executor;
    for (auto& reply : responder(c, value)) {
        // Zero-delay replies are delivered before write returns, so a receiver subscribed earlier
        // sees them without waiting.
        if (reply.delay.count() == 0) {
            notify(reply.characteristic, std::move(reply.value));
            continue;
        }
        // Delayed replies hold only a weak pointer, so a peripheral destroyed before the timer
        // fires drops the reply instead of being kept alive.
        std::weak_ptr<FakePeripheral> weak = weak_from_this();
        asio::co_spawn(
            ex,
            [weak, reply]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
                co_await t.async_wait(asio::use_awaitable);
                if (auto self = weak.lock()) self->notify(reply.characteristic, reply.value);
            },
            asio::detached);
    }
    co_return Status{};
}

// Plain block layout: byte 0 is device_type, byte 1 is firmware, bytes 2-5 are date little-endian,
// bytes 6-7 are laps_today little-endian, and bytes 8-15 are salt + i. The block is enciphered
// with AES-128 in ECB mode without padding.
Bytes encrypt_reading(const tallo::AdvReading& r, const tallo::AdvKey& key, std::uint8_t salt) {
    std::uint8_t plain[16] = {r.device_type,
                              r.firmware,
                              static_cast<std::uint8_t>(r.date),
                              static_cast<std::uint8_t>(r.date >> 8),
                              static_cast<std::uint8_t>(r.date >> 16),
                              static_cast<std::uint8_t>(r.date >> 24),
                              static_cast<std::uint8_t>(r.laps_today),
                              static_cast<std::uint8_t>(r.laps_today >> 8)};
    // The sum wraps modulo 256: salt 250 gives byte 8 the value 2.
    for (int i = 8; i < 16; ++i) plain[i] = static_cast<std::uint8_t>(salt + i);
    // Two blocks of room are allocated for update plus final; with padding off and exactly one
    // input block, final adds nothing and the output is cut back to 16 bytes.
    Bytes out(32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain, 16);
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// ---- FakeAdapter ---------------------------------------------------------------------

FakeAdapter::FakeAdapter(std::string info) : info_(std::move(info)) {}

// weak_from_this is empty unless this adapter is owned by a shared_ptr, and in that case the
// peripheral emits no events.
std::shared_ptr<FakePeripheral> FakeAdapter::add_peripheral(PeripheralId id,
                                                            PeripheralProperties props) {
    auto p = std::make_shared<FakePeripheral>(id, std::move(props));
    p->attach(weak_from_this());
    std::lock_guard lock(mutex_);
    peripherals_.push_back(p);
    return p;
}

// The stored address is upper-cased with colons ("aabbccddeeff" becomes "AA:BB:CC:DD:EE:FF"),
// while the identifier comes from the digits in the case given. The signal strength is fixed at
// -60, and no responder is set, so writes get no replies until set_responder is called.
std::shared_ptr<FakePeripheral> FakeAdapter::add_counter(std::string_view address_hex12,
                                                         std::optional<std::string> local_name) {
    PeripheralProperties props;
    for (std::size_t i = 0; i < address_hex12.size(); i += 2) {
        if (!props.address.empty()) props.address.push_back(':');
        for (char c : address_hex12.substr(i, 2))
            props.address.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    props.local_name = std::move(local_name);
    props.rssi = -60;
    auto p = add_peripheral(id_from_address_hex(address_hex12), std::move(props));
    p->set_gatt_table(counter_characteristics());
    return p;
}

// Removes every entry with this id from the listing; test code that already holds the peripheral
// keeps a working object, still linked to this adapter.
void FakeAdapter::remove_peripheral(const PeripheralId& id) {
    std::lock_guard lock(mutex_);
    peripherals_.erase(std::remove_if(peripherals_.begin(), peripherals_.end(),
                                      [&](const auto& p) { return p->id() == id; }),
                       peripherals_.end());
}

void FakeAdapter::emit(CentralEvent event) { events_.push(event); }

void FakeAdapter::end_events() { events_.end_current(); }

// The list is copied under the lock and closed outside it; peripherals removed earlier are not
// closed.
void FakeAdapter::close_streams() {
    std::vector<std::shared_ptr<FakePeripheral>> peripherals;
    {
        std::lock_guard lock(mutex_);
        peripherals = peripherals_;
    }
    events_.close();
    for (auto& p : peripherals) p->close_streams();
}

// The last matching peripheral wins. Its properties change only when it exists and has properties:
// manufacturer data is replaced whole and signal strength only when given. The event is emitted
// even for unknown ids.
void FakeAdapter::advertise(const PeripheralId& id, std::map<std::uint16_t, Bytes> data,
                            std::optional<std::int16_t> rssi) {
    std::shared_ptr<FakePeripheral> p;
    {
        std::lock_guard lock(mutex_);
        for (auto& candidate : peripherals_)
            if (candidate->id() == id) p = candidate;
    }
    if (p) {
        std::lock_guard lock(p->mutex_);
        if (p->props_) {
            p->props_->manufacturer_data = data;
            if (rssi) p->props_->rssi = rssi;
        }
    }
    emit(ManufacturerDataAdvertisement{id, std::move(data)});
}

bool FakeAdapter::scanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
}

std::vector<ScanFilter> FakeAdapter::scan_filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
}

int FakeAdapter::stop_scan_calls() const {
    std::lock_guard lock(mutex_);
    return stop_calls_;
}

int FakeAdapter::peripheral_list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
}

asio::awaitable<Result<std::string>> FakeAdapter::adapter_info() {
    auto st = co_await play(script_.next(Op::AdapterInfo));
    if (!st) co_return tl::unexpected(st.error());
    co_return info_;
}

// The filter is recorded even when the step fails, but scanning starts only on success.
asio::awaitable<Status> FakeAdapter::start_scan(ScanFilter filter) {
    auto st = co_await play(script_.next(Op::StartScan));
    std::lock_guard lock(mutex_);
    filters_.push_back(std::move(filter));
    if (st) scanning_ = true;
    co_return st;
}

// Every call is counted whatever its outcome.
asio::awaitable<Status> FakeAdapter::stop_scan() {
    auto st = co_await play(script_.next(Op::StopScan));
    std::lock_guard lock(mutex_);
    ++stop_calls_;
    if (st) scanning_ = false;
    co_return st;
}

asio::awaitable<Result<EventStream<CentralEvent>>> FakeAdapter::events() {
    auto st = co_await play(script_.next(Op::Events));
    if (!st) co_return tl::unexpected(st.error());
    co_return events_.subscribe(co_await asio::this_coro::executor);
}

// The count is taken before the step, so failing or hanging listings also count; the result is an
// upcast snapshot.
asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> FakeAdapter::peripherals() {
    {
        std::lock_guard lock(mutex_);
        ++list_calls_;
    }
    auto st = co_await play(script_.next(Op::Peripherals));
    if (!st) co_return tl::unexpected(st.error());
    std::lock_guard lock(mutex_);
    co_return std::vector<std::shared_ptr<Peripheral>>(peripherals_.begin(), peripherals_.end());
}

// An unknown id fails with BlueZ-style error text.
asio::awaitable<Result<std::shared_ptr<Peripheral>>> FakeAdapter::peripheral(PeripheralId id) {
    auto st = co_await play(script_.next(Op::Peripheral));
    if (!st) co_return tl::unexpected(st.error());
    std::lock_guard lock(mutex_);
    for (auto& p : peripherals_)
        if (p->id() == id) co_return std::shared_ptr<Peripheral>(p);
    co_return tl::unexpected("org.bluez.Error.DoesNotExist: Device " + id.to_string() +
                             " not known");
}

// ---- FakeManager / FakeCentral -------------------------------------------------------

class FakeManager : public Manager {
public:
    // Holding the central keeps it alive for this manager, and adapters() reads the current list
    // on each call, so every manager sees additions and removals.
    explicit FakeManager(std::shared_ptr<FakeCentral> central) : central_(std::move(central)) {}

    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        auto st = co_await play(central_->script_.next(Op::Adapters));
        if (!st) co_return tl::unexpected(st.error());
        std::lock_guard lock(central_->mutex_);
        co_return std::vector<std::shared_ptr<Adapter>>(central_->adapters_.begin(),
                                                        central_->adapters_.end());
    }

private:
    std::shared_ptr<FakeCentral> central_;
};

// every_adapter_ never shrinks, so shutdown also reaches adapters removed later.
std::shared_ptr<FakeAdapter> FakeCentral::add_adapter(std::string info) {
    auto a = std::make_shared<FakeAdapter>(std::move(info));
    std::lock_guard lock(mutex_);
    adapters_.push_back(a);
    every_adapter_.push_back(a);
    return a;
}

// Affects only what managers list.
void FakeCentral::remove_adapters() {
    std::lock_guard lock(mutex_);
    adapters_.clear();
}

std::vector<std::shared_ptr<FakeAdapter>> FakeCentral::adapter_list() const {
    std::lock_guard lock(mutex_);
    return adapters_;
}

int FakeCentral::managers_created() const {
    std::lock_guard lock(mutex_);
    return managers_;
}

// The step plays before the shutdown check; managers_ counts only managers actually returned.
// shared_from_this requires the central to be owned by a shared_ptr.
asio::awaitable<Result<std::shared_ptr<Manager>>> FakeCentral::create_manager() {
    auto st = co_await play(script_.next(Op::CreateManager));
    if (!st) co_return tl::unexpected(st.error());
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) co_return tl::unexpected(std::string("central shut down"));
        ++managers_;
    }
    co_return std::shared_ptr<Manager>(std::make_shared<FakeManager>(shared_from_this()));
}

void FakeCentral::shutdown() {
    std::vector<std::shared_ptr<FakeAdapter>> adapters;
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock before any stream closes, so create_manager calls from
        // then on fail.
        shut_down_ = true;
        adapters = every_adapter_;
    }
    for (auto& a : adapters) a->close_streams();
}

}  // namespace corvalt::ble::fake
