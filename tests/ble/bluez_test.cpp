// The BlueZ backend against the fake BlueZ on a real private bus.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

#include "ble/bluez/bluez_central.h"
#include "support/fake_central.h"
#include "support/private_bus.h"
#include "support/run_coro.h"
#include "tallo/tallo.h"

namespace corvalt::ble {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using corvalt::testing::CoroRunner;
using corvalt::testing::PrivateBus;

// The counter's address, and the peripheral id used to look it up; the id's last twelve hex digits
// repeat the address digits.
const std::string kAddr = "C0:FF:EE:00:10:01";
const std::string kId = "00000000-0000-0000-0000-c0ffee001001";

// Turns a notification value into a string so replies can be compared as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Waits for the first event that satisfies pred; none when the stream ends or the guard
// runs out (a hang guard, not a timing assertion).
template <class Pred>
asio::awaitable<std::optional<CentralEvent>> wait_for(EventStream<CentralEvent>& events, Pred pred,
                                                      std::chrono::seconds guard = 20s) {
    // A new timer each loop at the same deadline, so guard bounds the whole wait, not each event.
    // The || operator cancels whichever side loses, and index 1 means the timer won.
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        asio::steady_timer t(ex, deadline);
        auto r = co_await (events.next() || t.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return std::nullopt;
        auto ev = std::get<0>(std::move(r));
        // An empty event means the stream has ended.
        if (!ev) co_return std::nullopt;
        if (pred(*ev)) co_return ev;
    }
}

// Keeps the manager alive alongside the adapter taken from it.
struct Session {
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Adapter> adapter;
};

// Errors from creating the manager or listing adapters are passed on unchanged, and an empty
// adapter list becomes "no adapter".
asio::awaitable<Result<Session>> open_first_adapter() {
    auto central = bluez::make_bluez_central();
    auto m = co_await central->create_manager();
    if (!m) co_return tl::unexpected(m.error());
    auto list = co_await (*m)->adapters();
    if (!list) co_return tl::unexpected(list.error());
    if (list->empty()) co_return tl::unexpected(std::string("no adapter"));
    co_return Session{*m, list->front()};
}

struct BluezFixture : ::testing::Test {
    PrivateBus bus;
    CoroRunner run{3};
};

// Each adapter is described as "name (address)", in listing order.
TEST_F(BluezFixture, AdaptersListedAndDescribed) {
    bus.start_fake_bluez({"--adapters", "2"});
    auto out = run.run([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto m = co_await bluez::make_bluez_central()->create_manager();
        if (!m) co_return std::vector<std::string>{m.error()};
        auto list = co_await (*m)->adapters();
        for (auto& a : *list) out.push_back(*(co_await a->adapter_info()));
        co_return out;
    }());
    EXPECT_EQ(out, (std::vector<std::string>{"hci0 (00:1A:7D:DA:71:01)", "hci1 (00:1A:7D:DA:71:02)"}));
}

// Before the fake daemon starts, the bus error may carry either of two names, so both are
// accepted. Once it runs with zero adapters, the manager works but lists none.
TEST_F(BluezFixture, NoAdapterAndNoBluez) {
    // org.bluez absent: creating the manager fails with the bus's own error
    auto absent = run.run([]() -> asio::awaitable<std::string> {
        auto m = co_await bluez::make_bluez_central()->create_manager();
        co_return m ? std::string("ok") : m.error();
    }());
    EXPECT_TRUE(absent.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
                absent.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
        << absent;
    bus.start_fake_bluez({"--adapters", "0"});
    auto count = run.run([]() -> asio::awaitable<std::size_t> {
        auto m = co_await bluez::make_bluez_central()->create_manager();
        co_return (co_await (*m)->adapters())->size();
    }());
    EXPECT_EQ(count, 0u);
}

TEST_F(BluezFixture, DiscoveryDeliversManufacturerDataRepeatedly) {
    bus.start_fake_bluez({"--interval-ms", "30"});
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "TalloDavoduz-1");
    // a new date starts a new day at zero, so the count is set after it
    ctl.set_date(kAddr, 20250314);
    ctl.set_laps(kAddr, 123);
    ctl.add_advertiser("C0:FF:EE:00:10:02", "Other", {{0x004C, std::vector<std::uint8_t>(25, 1)},
                                                       {0x07D7, std::vector<std::uint8_t>(12, 2)}});
    // Counts DeviceDiscovered events for the counter, keeps parsed counter readings, and records
    // the byte length for each company id of the other advertiser.
    struct Seen {
        int discovered = 0;
        std::vector<tallo::AdvReading> readings;
        std::map<std::uint16_t, std::size_t> other;
        std::string error;
    };
    auto seen = run.run([]() -> asio::awaitable<Seen> {
        Seen s;
        auto session = co_await open_first_adapter();
        if (!session) co_return Seen{0, {}, {}, session.error()};
        auto events = co_await session->adapter->events();
        auto st = co_await session->adapter->start_scan(ScanFilter{});
        if (!st) co_return Seen{0, {}, {}, st.error()};
        // Ids are derived from the addresses so events can be matched to each device.
        const auto counter = *peripheral_id_from_address("C0:FF:EE:00:10:01");
        const auto other = *peripheral_id_from_address("C0:FF:EE:00:10:02");
        // Runs until four counter readings and one advertisement from the other device have
        // arrived, or the wait guard ends the stream.
        while (s.readings.size() < 4 || s.other.empty()) {
            auto ev = co_await wait_for(*events, [](const CentralEvent&) { return true; });
            if (!ev) break;
            if (auto* d = std::get_if<DeviceDiscovered>(&*ev); d && d->id == counter) ++s.discovered;
            if (auto* m = std::get_if<ManufacturerDataAdvertisement>(&*ev)) {
                if (m->id == counter) {
                    const auto& p = m->manufacturer_data.at(tallo::kTalloCompanyId);
                    // Only the first 16 bytes of the Tallo payload are given to the parser.
                    s.readings.push_back(*tallo::try_parse_encrypted_blob(std::span(p).first(16)));
                } else if (m->id == other) {
                    for (auto& [cid, bytes] : m->manufacturer_data) s.other[cid] = bytes.size();
                }
            }
        }
        co_await session->adapter->stop_scan();
        co_return s;
    }());
    ASSERT_EQ(seen.error, "");
    // Advertisements repeat, but the counter must be discovered once.
    EXPECT_EQ(seen.discovered, 1);
    ASSERT_GE(seen.readings.size(), 4u);
    for (const auto& r : seen.readings) {
        EXPECT_EQ(r.date, 20250314u);
        // The count may have grown since it was set, so only a lower bound is checked.
        EXPECT_GE(r.laps_today, 123);
        EXPECT_EQ(r.device_type, 1);
        EXPECT_EQ(r.firmware, 10);
    }
    EXPECT_EQ(seen.other, (std::map<std::uint16_t, std::size_t>{{0x004C, 25}, {0x07D7, 12}}));
    auto calls = bus.control().calls();
    // The discovery filter must ask for duplicate data over LE and be set before StartDiscovery on
    // hci0, or repeated advertisements would not be reported.
    auto filter = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.starts_with("SetDiscoveryFilter hci0");
    });
    auto start = std::find(calls.begin(), calls.end(), "StartDiscovery hci0");
    ASSERT_NE(filter, calls.end());
    EXPECT_EQ(*filter, "SetDiscoveryFilter hci0 DuplicateData=1 Transport=le");
    EXPECT_LT(filter - calls.begin(), start - calls.begin());
}

TEST_F(BluezFixture, ServiceDataAndAdvertisedServices) {
    bus.start_fake_bluez({"--interval-ms", "30"});
    auto& ctl = bus.control();
    ctl.add_advertiser("C0:FF:EE:00:10:03", "Band", {});
    ctl.set_service_data("C0:FF:EE:00:10:03", {{"0000fe95-0000-1000-8000-00805f9b34fb", {1, 2, 3}}},
                         {"0000180d-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb"});
    auto out = run.run([]() -> asio::awaitable<std::string> {
        auto session = co_await open_first_adapter();
        auto events = *(co_await session->adapter->events());
        co_await session->adapter->start_scan(ScanFilter{});
        std::string out;
        auto svc = co_await wait_for(events, [](const CentralEvent& e) {
            return std::holds_alternative<ServiceDataAdvertisement>(e);
        });
        if (svc)
            for (auto& [uuid, bytes] : std::get<ServiceDataAdvertisement>(*svc).service_data)
                out += uuid.to_string() + "=" + std::to_string(bytes.size()) + ";";
        auto adv = co_await wait_for(events, [](const CentralEvent& e) {
            return std::holds_alternative<ServicesAdvertisement>(e);
        });
        if (adv)
            for (auto& uuid : std::get<ServicesAdvertisement>(*adv).services) out += uuid.to_string().substr(4, 4) + ";";
        co_await session->adapter->stop_scan();
        co_return out;
    }());
    EXPECT_EQ(out, "0000fe95-0000-1000-8000-00805f9b34fb=3;180d;180f;");
}

// BlueZ going away ends the event streams; when it comes back the cache is read again.
TEST_F(BluezFixture, BluezRestartEndsStreamsAndReloads) {
    bus.start_fake_bluez();
    bus.control().add_counter(kAddr, "Wheel", -1, true);
    auto central = bluez::make_bluez_central();
    auto manager = run.run([&]() -> asio::awaitable<std::shared_ptr<Manager>> {
        co_return *(co_await central->create_manager());
    }());
    // The fake daemon is stopped inside the coroutine; the loop drains events until next() reports
    // the end, and after that the manager lists no adapters.
    auto first = run.run([&]() -> asio::awaitable<std::string> {
        auto adapters = *(co_await manager->adapters());
        auto events = *(co_await adapters.at(0)->events());
        auto peripherals = *(co_await adapters.at(0)->peripherals());
        std::string out = std::to_string(peripherals.size());
        bus.stop_fake_bluez();
        // the stream ends on its own once the name owner is gone
        while (co_await events.next()) {
        }
        out += "|ended|" + std::to_string((co_await manager->adapters())->size());
        co_return out;
    }());
    EXPECT_EQ(first, "1|ended|0");
    bus.start_fake_bluez({"--adapters", "2"});
    auto second = run.run([&]() -> asio::awaitable<std::size_t> {
        auto ex = co_await asio::this_coro::executor;
        // Polls up to 200 times at 20 ms, about four seconds, for the restarted daemon's two
        // adapters to appear.
        for (int i = 0; i < 200; ++i) {  // the reload is asynchronous
            auto n = (co_await manager->adapters())->size();
            if (n > 0) co_return n;
            asio::steady_timer t(ex, 20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return 0;
    }());
    EXPECT_EQ(second, 2u);
}

// Another client on the bus sends BlueZ's signals straight to our connection (no match
// rule stops those): a forged advertisement, a phantom device and "BlueZ has gone". Only
// org.bluez's owner speaks for BlueZ, and only the bus speaks for who that owner is.
TEST_F(BluezFixture, SignalsFromAnotherClientAreIgnored) {
    bus.start_fake_bluez({"--interval-ms", "30"});
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "Wheel", 5, true);
    auto central = bluez::make_bluez_central();
    struct Opened {
        std::shared_ptr<Manager> manager;
        std::shared_ptr<Adapter> adapter;
        EventStream<CentralEvent> events;
    };
    auto opened = run.run([&]() -> asio::awaitable<Opened> {
        auto m = *(co_await central->create_manager());
        auto a = (*(co_await m->adapters())).at(0);
        auto events = *(co_await a->events());
        co_await a->start_scan(ScanFilter{});
        co_return Opened{m, a, std::move(events)};
    }());
    // The one discovery session belongs to the backend's connection, so its bus name is where the
    // forged signals are sent.
    const auto sessions = ctl.discovery_sessions(0);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string backend = sessions[0];

    auto& forger = ctl.connection();
    auto send = [&](const std::string& path, const std::string& iface, const std::string& member,
                    const std::function<void(sdbus::Signal&)>& args) {
        auto object = sdbus::createObject(forger, path);
        auto signal = object->createSignal(iface, member);
        args(signal);
        // A signal with a destination is delivered straight to that connection, whatever match
        // rules it has.
        signal.setDestination(backend);
        signal.send();
    };
    const std::string device = "/org/bluez/hci0/dev_C0_FF_EE_00_10_01";
    // The forged reading carries 999 laps, a count the real counter does not reach here, so any
    // forged reading that gets through can be spotted.
    const Bytes forged = fake::encrypt_reading(tallo::AdvReading{20250314, 999, 1, 10});
    send(device, "org.freedesktop.DBus.Properties", "PropertiesChanged", [&](sdbus::Signal& s) {
        std::map<std::uint16_t, sdbus::Variant> mfg{{0x07D7, sdbus::Variant(forged)}};
        std::map<std::string, sdbus::Variant> changed{
            {"ManufacturerData", sdbus::Variant(mfg)}, {"Name", sdbus::Variant(std::string("Forged"))}};
        s << std::string("org.bluez.Device1") << changed << std::vector<std::string>{};
    });
    send("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", [&](sdbus::Signal& s) {
        std::map<std::string, std::map<std::string, sdbus::Variant>> ifaces{
            {"org.bluez.Device1",
             {{"Address", sdbus::Variant(std::string("66:66:66:66:66:66"))},
              {"Adapter", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0"))},
              {"Name", sdbus::Variant(std::string("Phantom"))}}}};
        s << sdbus::ObjectPath("/org/bluez/hci0/dev_66_66_66_66_66_66") << ifaces;
    });
    send("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", [&](sdbus::Signal& s) {
        // Claims org.bluez passed from ":1.999" to no owner.
        s << std::string("org.bluez") << std::string(":1.999") << std::string();
    });
    // Asked after the forgeries and answered by BlueZ: once this count is heard, every
    // forged signal has been through the backend.
    ctl.set_laps(kAddr, 300);

    struct Seen {
        std::vector<std::uint16_t> laps;
        std::vector<PeripheralId> discovered;
        bool ended = false;
        std::vector<std::string> names;
        std::size_t adapters = 0;
    };
    auto seen = run.run([&]() -> asio::awaitable<Seen> {
        Seen s;
        for (;;) {
            auto ev = co_await wait_for(opened.events, [](const CentralEvent&) { return true; });
            if (!ev) {
                s.ended = true;
                break;
            }
            if (auto* d = std::get_if<DeviceDiscovered>(&*ev)) s.discovered.push_back(d->id);
            if (auto* m = std::get_if<ManufacturerDataAdvertisement>(&*ev)) {
                auto it = m->manufacturer_data.find(tallo::kTalloCompanyId);
                // Skips advertisements that lack a Tallo payload of at least 16 bytes.
                if (it == m->manufacturer_data.end() || it->second.size() < 16) continue;
                auto r = tallo::try_parse_encrypted_blob(std::span(it->second).first(16));
                s.laps.push_back(r->laps_today);
                // Stops at the first real reading of 300 or more; 999 is excluded so a forged
                // reading cannot end the loop.
                if (r->laps_today >= 300 && r->laps_today < 999) break;
            }
        }
        auto peripherals = co_await opened.adapter->peripherals();
        for (auto& p : *peripherals) {
            auto props = *(co_await p->properties());
            // "gone" when a peripheral yields no properties.
            s.names.push_back(props ? props->local_name.value_or("?") : "gone");
        }
        s.adapters = (co_await opened.manager->adapters())->size();
        co_await opened.adapter->stop_scan();
        co_return s;
    }());
    EXPECT_FALSE(seen.ended);  // "BlueZ has gone" from a client is not believed
    EXPECT_EQ(std::count(seen.laps.begin(), seen.laps.end(), 999), 0);
    EXPECT_TRUE(seen.discovered.empty());  // no phantom
    EXPECT_EQ(seen.names, (std::vector<std::string>{"Wheel"}));
    EXPECT_EQ(seen.adapters, 1u);
    // Shuts down the central created outside the coroutines, since it is shared across the run()
    // calls.
    central->shutdown();
}

// Picks the write and notify characteristics by UUID within the counter service, checks their
// flags, subscribes, then sends one write with response and one without; each gets one
// notification as its reply.
TEST_F(BluezFixture, ConnectDiscoverSubscribeWriteAndReply) {
    bus.start_fake_bluez();
    bus.control().add_counter(kAddr, "Wheel", -1, true);
    auto out = run.run([]() -> asio::awaitable<std::string> {
        auto session = co_await open_first_adapter();
        if (!session) co_return session.error();
        auto p = co_await session->adapter->peripheral(*Uuid::parse(kId));
        if (!p) co_return p.error();
        auto& per = **p;
        auto props = co_await per.properties();
        std::string out = (*props)->local_name.value_or("?");
        if (auto st = co_await per.connect(); !st) co_return st.error();
        if (auto st = co_await per.discover_services(); !st) co_return st.error();
        out += *(co_await per.is_connected()) ? "|connected" : "|not connected";
        auto chars = per.characteristics();
        std::optional<Characteristic> w, n;
        for (auto& c : chars) {
            if (c.uuid == fake::counter_write_uuid() && c.service_uuid == fake::counter_service_uuid()) w = c;
            if (c.uuid == fake::counter_notify_uuid() && c.service_uuid == fake::counter_service_uuid()) n = c;
        }
        if (!w || !n) co_return out + "|chars missing";
        if (!(n->properties & kCharNotify) || !(w->properties & kCharWrite)) co_return out + "|flags";
        if (auto st = co_await per.subscribe(*n); !st) co_return st.error();
        auto stream = co_await per.notifications();
        if (!stream) co_return stream.error();
        std::string cmd = "@getname/";
        if (auto st = co_await per.write(*w, Bytes(cmd.begin(), cmd.end()), WriteType::WithResponse); !st)
            co_return st.error();
        auto reply = co_await stream->next();
        out += "|" + (reply ? text(reply->value) : std::string("ended"));
        cmd = "@flashled/";
        co_await per.write(*w, Bytes(cmd.begin(), cmd.end()), WriteType::WithoutResponse);
        reply = co_await stream->next();
        out += "|" + (reply ? text(reply->value) : std::string("ended"));
        co_await per.unsubscribe(*n);
        co_return out;
    }());
    // The length 41 is given so the NUL ending each reply is compared: 28 characters up to "[/n]",
    // the NUL, 11 for "|flashledOK", then the last NUL.
    EXPECT_EQ(out, std::string("Wheel|connected|[n]Wheel[/n]\0|flashledOK\0", 41));
    auto calls = bus.control().calls();
    // The call log records a write with response as "request" and one without as "command", and
    // unsubscribe as StopNotify on the notify characteristic.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "WriteValue " + kAddr + " ffe1 request @getname/"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "WriteValue " + kAddr + " ffe1 command @flashled/"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopNotify " + kAddr + " ffe4"), calls.end());
}

TEST_F(BluezFixture, LostLinkErrorsAreMarked) {
    bus.start_fake_bluez();
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "Wheel", -1, true);
    // The first connect fails once with a lost-connection message; the second succeeds.
    ctl.set_fault_int(kAddr, "connect_fail_count", 1);
    ctl.set_fault_text(kAddr, "connect_error", "Software caused connection abort");
    auto out = run.run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto session = co_await open_first_adapter();
        auto p = *(co_await session->adapter->peripheral(*Uuid::parse(kId)));
        auto first = co_await p->connect();
        out.push_back(first ? "ok" : first.error());
        co_await p->connect();
        co_await p->discover_services();
        auto chars = p->characteristics();
        auto stream = co_await p->notifications();
        // Dropping the link ends the notification stream.
        ctl.drop_link(kAddr);
        // the stream ends with the link
        while (co_await stream->next()) {
        }
        out.push_back("ended");
        std::string cmd = "@getname/";
        auto w = co_await p->write(chars.at(0), Bytes(cmd.begin(), cmd.end()), WriteType::WithResponse);
        out.push_back(w ? "ok" : w.error());
        auto d = co_await p->discover_services();
        out.push_back(d ? "ok" : d.error());
        co_return out;
    }());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "Peripheral disconnected: org.bluez.Error.Failed: Software caused connection abort");
    EXPECT_EQ(out[1], "ended");
    // The error from a write after the drop is only checked for the prefix; discover_services then
    // reports NotConnected with the prefix.
    EXPECT_TRUE(out[2].starts_with("Peripheral disconnected: ")) << out[2];
    EXPECT_EQ(out[3], "Peripheral disconnected: org.bluez.Error.NotConnected: Not Connected");
}

// The device drops the link right after taking a command: the notification stream ends
// and the adapter reports the disconnection; nothing waits forever.
TEST_F(BluezFixture, DisconnectDuringAnExchangeEndsTheStream) {
    bus.start_fake_bluez();
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "Wheel", -1, true);
    ctl.set_fault_bool(kAddr, "disconnect_on_write", true);
    auto out = run.run([&]() -> asio::awaitable<std::string> {
        auto session = co_await open_first_adapter();
        auto events = *(co_await session->adapter->events());
        auto p = *(co_await session->adapter->peripheral(*Uuid::parse(kId)));
        co_await p->connect();
        co_await p->discover_services();
        auto chars = p->characteristics();
        co_await p->subscribe(chars.at(1));
        auto stream = *(co_await p->notifications());
        std::string cmd = "@getname/";
        auto w = co_await p->write(chars.at(0), Bytes(cmd.begin(), cmd.end()), WriteType::WithResponse);
        std::string out = w ? "written" : w.error();
        auto n = co_await stream.next();
        out += n ? "|notification" : "|ended";
        auto ev = co_await wait_for(events, [](const CentralEvent& e) {
            return std::holds_alternative<DeviceDisconnected>(e);
        });
        out += ev ? "|disconnected" : "|no event";
        out += *(co_await p->is_connected()) ? "|connected" : "|not connected";
        // Expected "0": the characteristics are cleared once the link is gone.
        out += "|" + std::to_string(p->characteristics().size());
        co_return out;
    }());
    EXPECT_EQ(out, "written|ended|disconnected|not connected|0");
}

TEST_F(BluezFixture, CancelledConnectLeavesTheBackendUsable) {
    bus.start_fake_bluez();
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "Wheel", -1, true);
    // Connecting is delayed 3 s, so the 50 ms timer wins and || cancels the connect. After the
    // delay is cleared, a second connect must succeed, showing that the cancelled call left
    // nothing stuck.
    ctl.set_fault_int(kAddr, "connect_delay_ms", 3000);
    auto out = run.run([&]() -> asio::awaitable<std::string> {
        auto session = co_await open_first_adapter();
        auto p = *(co_await session->adapter->peripheral(*Uuid::parse(kId)));
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        auto r = co_await (p->connect() || t.async_wait(asio::use_awaitable));
        std::string out = r.index() == 1 ? "timed out" : "connected first";
        ctl.set_fault_int(kAddr, "connect_delay_ms", 0);
        auto again = co_await p->connect();
        out += again ? "|ok" : "|" + again.error();
        co_return out;
    }());
    EXPECT_EQ(out, "timed out|ok");
}

TEST_F(BluezFixture, MissingCharacteristicsAtFirstAndPowerState) {
    // With the adapter powered off, start_scan fails with NotReady, without the lost-link prefix.
    // Powering on adapter 0 then raises a StateUpdate named PoweredOn.
    bus.start_fake_bluez({"--powered-off"});
    auto& ctl = bus.control();
    ctl.add_counter(kAddr, "Wheel", -1, true);
    // The first service discovery finds no characteristics; after disconnecting and connecting
    // again, both are there.
    ctl.set_fault_int(kAddr, "chars_missing", 1);
    auto out = run.run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto session = co_await open_first_adapter();
        auto events = *(co_await session->adapter->events());
        auto scan = co_await session->adapter->start_scan(ScanFilter{});
        out.push_back(scan ? "ok" : scan.error());
        ctl.set_powered(0, true);
        auto ev = co_await wait_for(events, [](const CentralEvent& e) {
            return std::holds_alternative<StateUpdate>(e);
        });
        out.push_back(ev ? adapter_state_name(std::get<StateUpdate>(*ev).state) : "none");
        auto p = *(co_await session->adapter->peripheral(*Uuid::parse(kId)));
        co_await p->connect();
        co_await p->discover_services();
        out.push_back(std::to_string(p->characteristics().size()));
        co_await p->disconnect();
        co_await p->connect();
        co_await p->discover_services();
        out.push_back(std::to_string(p->characteristics().size()));
        co_return out;
    }());
    EXPECT_EQ(out, (std::vector<std::string>{"org.bluez.Error.NotReady: Resource Not Ready",
                                             "PoweredOn", "0", "2"}));
}

TEST_F(BluezFixture, SecondManagerDoesNotDisturbTheFirst) {
    bus.start_fake_bluez({"--interval-ms", "30"});
    bus.control().add_counter(kAddr, "TalloDavoduz-1", 5);
    auto out = run.run([]() -> asio::awaitable<std::string> {
        auto a = co_await open_first_adapter();
        auto events = *(co_await a->adapter->events());
        co_await a->adapter->start_scan(ScanFilter{});
        auto is_mfg = [](const CentralEvent& e) {
            return std::holds_alternative<ManufacturerDataAdvertisement>(e);
        };
        // Waits for one advertisement first, so the first scan is known to be running before the
        // probe.
        if (!co_await wait_for(events, is_mfg)) co_return "no first advertisement";
        {
            // a probe of its own: start and stop on another manager
            auto b = co_await open_first_adapter();
            auto st = co_await b->adapter->start_scan(ScanFilter{});
            if (!st) co_return "second start: " + st.error();
            auto stop = co_await b->adapter->stop_scan();
            if (!stop) co_return "second stop: " + stop.error();
        }
        // drain what was buffered, then the first scan must still be reporting
        while (events.try_next()) {
        }
        int more = 0;
        for (int i = 0; i < 3; ++i)
            if (co_await wait_for(events, is_mfg)) ++more;
        co_await a->adapter->stop_scan();
        co_return "advertisements after probe: " + std::to_string(more);
    }());
    EXPECT_EQ(out, "advertisements after probe: 3");
}

}  // namespace
}  // namespace corvalt::ble
