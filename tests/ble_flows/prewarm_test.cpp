/*
 * Tests the prewarm scheduler, which connects to a device and discovers its services ahead of the
 * init worker. It works under the shared gate and keeps an entry for the identifier in the prewarm
 * map while it runs. The fixture helper schedules with the shared adapter, gate, adapter state and
 * timings, and a prewarm counts as finished when its map entry is gone and the gate is free. Tests
 * cover deduplication, each outcome's call sequence and log line, a device missing from the cache,
 * release of another held device, and wait_for_prewarm.
 */
#include "ble/prewarm.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "ble/gatt_session.h"
#include "flows_fixture.h"

namespace corvalt::ble::testing {
namespace {

using fake::Op;
using fake::Step;

class PrewarmTest : public FlowsTest {
  protected:
    void schedule(const std::string& id) {
        services.prewarm->schedule(run.executor(), adapter, id, services.gate,
                                   services.adapter_state, services.timings);
    }
    // Settled only when no map entry remains and the gate is free.
    bool settled() { return services.prewarm->size() == 0 && !services.gate->locked(); }
    // Link and discovery calls in order, with property reads dropped.
    std::vector<std::string> gatt_calls(const std::shared_ptr<fake::FakePeripheral>& p) {
        std::vector<std::string> out;
        for (const auto& c : p->calls())
            if (c != "properties") out.push_back(c);
        return out;
    }
};

TEST_F(PrewarmTest, ConnectsAndDiscoversAheadOfTheWorker) {
    auto dev = add_counter("b0b0c0d0e001", "W");
    schedule(id_of(dev));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_TRUE(dev->connected());
    EXPECT_TRUE(has_required_chars(*dev));
    // A cold device gets the state query, a connect and a single discovery.
    EXPECT_EQ(gatt_calls(dev), (std::vector<std::string>{"is_connected", "connect", "discover"}));
    EXPECT_EQ(diag_lines.count_containing("prewarm: discover "), 1);
    EXPECT_EQ(diag_lines.count_containing(" for " + id_of(dev) + " (total "), 1);
    EXPECT_FALSE(services.adapter_state->held_device_id());  // a prewarm never holds
}

TEST_F(PrewarmTest, SecondScheduleWhileInFlightStartsNothing) {
    auto dev = add_counter("b0b0c0d0e002", "W");
    // Holding the gate parks the first prewarm, so the second schedule arrives while the first is
    // in flight.
    GateGuard busy = services.gate->try_lock();  // keeps the first prewarm waiting
    schedule(id_of(dev));
    schedule(id_of(dev));
    EXPECT_EQ(services.prewarm->size(), 1u);
    // Exactly one waiter on the gate shows that the second schedule started nothing.
    ASSERT_TRUE(eventually([&] { return services.gate->waiting() == 1; }));
    busy.unlock();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(dev->count("connect"), 1);
}

TEST_F(PrewarmTest, OutcomesAndTheirLines) {
    struct Case {
        const char* name;
        std::function<void(fake::FakePeripheral&)> setup;
        std::vector<std::string> calls;
        std::string line;
    };
    // Known characteristics skip even the state query, and a failed state query still leads to a
    // connect. A failed connect or discovery stops the prewarm, and missing characteristics get
    // one retry discovery but, unlike ensure_connected, no reconnect.
    const std::vector<Case> cases = {
        {"characteristics already known",
         [](fake::FakePeripheral& p) {
             p.set_connected(true);
             CoroRunner r(1);
             r.run(p.discover_services());
             p.set_connected(false);
             p.clear_calls();
         },
         {},
         "GATT 特征已就绪"},
        {"connected but not discovered",
         [](fake::FakePeripheral& p) { p.set_connected(true); },
         {"is_connected", "discover"},
         "prewarm: discover "},
        {"state query fails: connect all the same",
         [](fake::FakePeripheral& p) { p.script().push(Op::IsConnected, Step::fail("E: q")); },
         {"is_connected", "connect", "discover"},
         "prewarm: discover "},
        {"connect fails",
         [](fake::FakePeripheral& p) { p.script().push(Op::Connect, Step::fail("E: far")); },
         {"is_connected", "connect"},
         "prewarm: connect 失败 "},
        {"discovery fails",
         [](fake::FakePeripheral& p) { p.script().push(Op::Discover, Step::fail("E: gatt")); },
         {"is_connected", "connect", "discover"},
         "GATT discover_services 失败：E: gatt"},
        {"characteristics still missing: no reconnect",
         [](fake::FakePeripheral& p) { p.set_gatt_table({}); },
         {"is_connected", "connect", "discover", "discover"},
         "prewarm: discover 完成但特征仍缺失 "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = add_counter(fmt::format("b0b0c0d0e1{:02x}", n++), "W");
        c.setup(*dev);
        // Lines accumulate across cases, so each case counts relative to the number before it.
        const int before = diag_lines.count_containing(c.line);
        schedule(id_of(dev));
        ASSERT_TRUE(eventually([&] { return settled(); }));
        EXPECT_EQ(gatt_calls(dev), c.calls);
        EXPECT_EQ(diag_lines.count_containing(c.line), before + 1) << c.line;
    }
}

TEST_F(PrewarmTest, DeviceNotInTheCache) {
    // Few tries, so the cache miss is reported quickly.
    services.timings.resolve_tries = 3;
    schedule("00000000-0000-0000-0000-00000000abcd");
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(diag_lines.count_containing(
                  "prewarm: 00000000-0000-0000-0000-00000000abcd 尚未进入扫描缓存"),
              1);
}

TEST_F(PrewarmTest, DisconnectsTheHeldDeviceOfAnotherIdentifier) {
    auto a = add_counter("b0b0c0d0e201", "A");
    auto b = add_counter("b0b0c0d0e202", "B");
    a->set_connected(true);
    services.adapter_state->set_held_device_id(id_of(a));
    schedule(id_of(b));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_FALSE(a->connected());
    // The other held device is disconnected and its record cleared, and the prewarmed device is
    // not recorded in its place.
    EXPECT_TRUE(b->connected());
    EXPECT_FALSE(services.adapter_state->held_device_id());
}

TEST_F(PrewarmTest, WaitForPrewarmEndsWhenTheEntryIsGone) {
    // No entry: ends at once.
    run.run(wait_for_prewarm(*services.prewarm, "x"));

    auto signal = CompletionSignal::create();
    services.prewarm->insert("x", signal);
    auto waiting = run.start(wait_for_prewarm(*services.prewarm, "x"));
    // The waiter blocks on the signal while the entry exists; removing the entry before firing
    // lets it end.
    ASSERT_TRUE(eventually([&] { return signal->waiting() == 1; }));
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
    services.prewarm->remove("x");
    signal->fire();
    get_within(waiting);
}

}  // namespace
}  // namespace corvalt::ble::testing
