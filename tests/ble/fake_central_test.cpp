/*
 * Checks the fake central that the BLE tests run against. Each test drives the fake through a
 * coroutine on a CoroRunner and reduces the outcome to a plain value or string for one assertion.
 * Scripted steps change single calls: a failure is consumed by the next matching call, and a hang
 * never completes. The other cases cover a GATT exchange with the counter responder and its
 * ordered call log, a dropped link, and encrypted manufacturer-data advertisements.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "support/fake_central.h"
#include "support/run_coro.h"

namespace corvalt::ble {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using corvalt::testing::CoroRunner;
using fake::FakeCentral;
using fake::Op;
using fake::Step;

// Turns notification bytes into a string so that payloads can be compared as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A manager over an empty central lists no adapters. After one adapter is added and one failure is
// scripted, the first adapters() call returns the scripted error and the second returns the one
// adapter, so the failure was used up by one call.
TEST(FakeCentral, ManagersListTheAdapters) {
    CoroRunner run;
    auto central = std::make_shared<FakeCentral>();
    auto got = run.run([&]() -> asio::awaitable<std::size_t> {
        auto m = co_await central->create_manager();
        auto list = co_await (*m)->adapters();
        co_return list->size();
    }());
    EXPECT_EQ(got, 0u);
    central->add_adapter("hci0");
    central->script().push(Op::Adapters, Step::fail("org.bluez.Error.Failed: boom"));
    auto outcome = run.run([&]() -> asio::awaitable<std::string> {
        auto m = co_await central->create_manager();
        auto first = co_await (*m)->adapters();
        auto second = co_await (*m)->adapters();
        co_return (first ? std::string("ok") : first.error()) + "|" +
            std::to_string(second ? second->size() : 99);
    }());
    EXPECT_EQ(outcome, "org.bluez.Error.Failed: boom|1");
}

TEST(FakeCentral, HangingConnectIsAbortedByTimer) {
    CoroRunner run;
    auto central = std::make_shared<FakeCentral>();
    auto adapter = central->add_adapter();
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-1");
    EXPECT_EQ(dev->id().to_string(), "00000000-0000-0000-0000-a1b2c3d4e5f6");
    // The hang step keeps connect pending forever. The || operator races it against a 20 ms timer,
    // index 1 means the timer won, and the abandoned connect leaves the device disconnected.
    dev->script().push(Op::Connect, Step::hang());
    auto idx = run.run([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (dev->connect() || t.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(idx, 1u);
    EXPECT_FALSE(dev->connected());
}

TEST(FakeCentral, GattExchangeWithCounterResponder) {
    CoroRunner run;
    auto central = std::make_shared<FakeCentral>();
    auto adapter = central->add_adapter();
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-1");
    dev->set_responder(fake::counter_responder(std::string("Wheel"), 5ms));
    // The first discovery finds nothing, and the second finds the counter's two characteristics:
    // index 0 is written to and index 1 is subscribed to.
    dev->queue_discovery_result({});  // the first discovery finds nothing
    auto reply = run.run([&]() -> asio::awaitable<std::string> {
        // The event stream is opened before connecting, and the first event read from it must be
        // DeviceConnected.
        auto events = co_await adapter->events();
        auto p = co_await adapter->peripheral(dev->id());
        if (!p) co_return p.error();
        auto& per = **p;
        if (!(co_await per.connect())) co_return "connect";
        auto ev = co_await events->next();
        if (!ev || !std::holds_alternative<DeviceConnected>(*ev)) co_return "no connected event";
        co_await per.discover_services();
        if (!per.characteristics().empty()) co_return "first discovery should be empty";
        co_await per.discover_services();
        auto chars = per.characteristics();
        if (chars.size() != 2) co_return "chars";
        co_await per.subscribe(chars[1]);
        auto stream = co_await per.notifications();
        std::string cmd = "@getname/";
        co_await per.write(chars[0], Bytes(cmd.begin(), cmd.end()), WriteType::WithResponse);
        auto n = co_await stream->next();
        if (!n) co_return "ended";
        co_return text(n->value);
    }());
    EXPECT_EQ(reply, "[n]Wheel[/n]");
    // calls() logs every operation in order, including both discoveries and the characteristic
    // short ids used by subscribe and write.
    EXPECT_EQ(dev->calls(), (std::vector<std::string>{"connect", "discover", "discover",
                                                       "subscribe ffe4", "notifications",
                                                       "write-req ffe1 @getname/"}));
}

TEST(FakeCentral, LinkDropEndsNotificationsAndForgetsCharacteristics) {
    CoroRunner run;
    auto central = std::make_shared<FakeCentral>();
    auto adapter = central->add_adapter();
    auto dev = adapter->add_counter("a1b2c3d4e5f6", std::nullopt);
    auto outcome = run.run([&]() -> asio::awaitable<std::string> {
        co_await dev->connect();
        co_await dev->discover_services();
        auto stream = co_await dev->notifications();
        auto events = co_await adapter->events();
        // A notification queued just before the drop is still delivered. The stream then ends,
        // which stops the loop below.
        dev->notify_text("late");
        dev->drop_link();
        std::string out;
        while (auto n = co_await stream->next()) out += text(n->value);
        auto ev = co_await events->next();
        out += std::holds_alternative<DeviceDisconnected>(*ev) ? "|disconnected" : "|?";
        auto still = co_await dev->is_connected();
        out += *still ? "|connected" : "|not connected";
        // After the drop, discovered characteristics are forgotten, so a reconnect must discover
        // again.
        out += "|" + std::to_string(dev->characteristics().size());
        co_return out;
    }());
    EXPECT_EQ(outcome, "late|disconnected|not connected|0");
}

TEST(FakeCentral, AdvertisesEncryptedReadings) {
    CoroRunner run;
    auto central = std::make_shared<FakeCentral>();
    auto adapter = central->add_adapter();
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-1");
    const tallo::AdvReading reading{20250314, 77, 1, 10};
    // The same reading, encrypted with the built-in key under two different last arguments, gives
    // different blobs that both decode to that reading.
    auto a = fake::encrypt_reading(reading, tallo::builtin_advertisement_key(), 1);
    auto b = fake::encrypt_reading(reading, tallo::builtin_advertisement_key(), 2);
    EXPECT_NE(a, b);  // the reserved bytes differ, the reading does not
    EXPECT_EQ(tallo::try_parse_encrypted_blob(a), reading);
    EXPECT_EQ(tallo::try_parse_encrypted_blob(b), reading);
    auto got = run.run([&]() -> asio::awaitable<std::size_t> {
        auto events = co_await adapter->events();
        // Advertising both delivers a ManufacturerDataAdvertisement carrying the one entry and
        // updates the rssi that properties() reports.
        adapter->advertise(dev->id(), {{tallo::kTalloCompanyId, a}}, -42);
        auto ev = co_await events->next();
        auto props = co_await dev->properties();
        // A return of 0 marks that the rssi was not updated, and the final assertion rejects it.
        if ((*props)->rssi != -42) co_return 0;
        co_return std::get<ManufacturerDataAdvertisement>(*ev).manufacturer_data.size();
    }());
    EXPECT_EQ(got, 1u);
}

}  // namespace
}  // namespace corvalt::ble
