/*
 * Drives device initialisation against fake peripherals and the fixture's shared services:
 * registry, adapter state, gate, prewarm map, metrics, name store and run state.
 * pick_next_device_init chooses which pending device gets an attempt. init_attempt resolves that
 * device, sets its clock if needed, reads its name and records the outcome in the registry, and
 * device_init_worker repeats this for the run it was started in. Failures are sorted into log
 * levels by their error text and push the device's retry tick forward; success marks the device
 * ready, persists its name and emits page events.
 */
#include "ble/init_worker.h"

#include <gtest/gtest.h>

#include <regex>

#include "ble/gatt_session.h"
#include "flows_fixture.h"
#include "support/tz_guard.h"

namespace corvalt::ble::testing {
namespace {

using fake::Op;
using fake::Step;

class InitWorkerTest : public FlowsTest {
  protected:
    // The fake adapter is installed in the shared adapter state for every test, since the init
    // code takes the adapter from there.
    InitWorkerTest() { services.adapter_state->set_adapter(adapter); }

    // A device heard in this run and waiting for initialisation, with a reading so that
    // "tallo-device" can go out for it.
    void make_pending(const std::string& id, bool date_synced = false) {
        // init_pending marks the entry for the worker. The reading's second field surfaces as
        // todayCount (42) in the tallo-device event.
        services.registry->upsert(id, [&](DeviceEntry& e) {
            e.init_pending = true;
            e.date_synced = date_synced;
            e.last_reading = AdvReading{20250314, 42, 1, 10};
        });
    }
    DeviceEntry entry(const std::string& id) { return services.registry->get(id).value(); }

    // Each written payload as text, in write order.
    std::vector<std::string> texts_written(const std::shared_ptr<fake::FakePeripheral>& p) {
        std::vector<std::string> out;
        for (const auto& b : p->written()) out.emplace_back(b.begin(), b.end());
        return out;
    }

    // The worker of a fresh run; ends when the run is stopped.
    std::future<void> start_worker() {
        // try_start yields the new run's generation. The worker is bound to it and ends once that
        // run is stopped or replaced.
        auto gen = services.running->try_start();
        return run.start(device_init_worker(ptr(), *gen));
    }
};

TEST(PickNextDeviceInit, RoundRobinOverSortedPendingIdentifiers) {
    DeviceRegistry registry;
    // Inserted as c, a, b; the picks must still follow sorted order.
    for (const char* id : {"c", "a", "b"})
        registry.upsert(id, [](DeviceEntry& e) { e.init_pending = true; });
    registry.upsert("d", [](DeviceEntry&) {});  // never heard
    // Pending but already ready, so excluded from the picks.
    registry.upsert("e", [](DeviceEntry& e) {
        e.init_pending = true;
        e.init_ready = true;
    });

    std::vector<std::string> picks;
    // The counter modulo the candidate count indexes the sorted list: counter 3 gives 3 mod 3 = 0,
    // which is a again, and 4 gives b.
    for (std::uint64_t counter = 0; counter < 5; ++counter)
        picks.push_back(pick_next_device_init(registry, counter).value());
    EXPECT_EQ(picks, (std::vector<std::string>{"a", "b", "c", "a", "b"}));

    registry.update("b", [](DeviceEntry& e) { e.init_ready = true; });
    EXPECT_EQ(pick_next_device_init(registry, 5), "c");  // 5 mod 2 over {a, c}
    EXPECT_EQ(pick_next_device_init(registry, 6), "a");

    DeviceRegistry empty;
    // An empty registry yields no pick.
    EXPECT_FALSE(pick_next_device_init(empty, 0));
}

TEST(LogInitFailure, ClassesByErrorText) {
    struct Case {
        std::string error;
        diag::Level level;
        std::string line;
    };
    // The cache-miss text gives a Debug "not yet available" line, and connect failures and
    // recoverable subscribe failures give a Debug "retry later" line. Anything else gives a Warn
    // failure line.
    const Case cases[] = {
        {"在适配器缓存中找不到该设备。请确认", diag::Level::Debug,
         "device init 暂不可用（d1）: 在适配器缓存中找不到该设备。请确认"},
        {"连接设备失败（请靠近设备并保持广播）：E", diag::Level::Debug,
         "device init 将稍后重试（d1）: 连接设备失败（请靠近设备并保持广播）：E"},
        {"订阅通知失败：Peripheral disconnected: x", diag::Level::Debug,
         "device init 将稍后重试（d1）: 订阅通知失败：Peripheral disconnected: x"},
        {"收到空应答流", diag::Level::Warn, "device init failed for d1: 收到空应答流"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so each case checks only its own line.
        DiagCapture capture;
        log_init_failure("d1", c.error);
        EXPECT_TRUE(capture.has(c.level, c.line)) << c.line;
    }
}

TEST_F(InitWorkerTest, FullExchangeSetsTheClockThenReadsTheName) {
    corvalt::testing::TzGuard tz("Asia/Shanghai");  // the clock text is local time
    auto dev = add_counter("c0b0c0d0e001", "Wheel 1");
    const std::string id = id_of(dev);
    make_pending(id);
    // The tick matters only on failure, as the base of the retry tick; after this success
    // retry_after_tick stays unset.
    run.run(init_attempt(ptr(), id, 7));

    auto written = texts_written(dev);
    // date_synced starts false, so the clock is set before the name is read, in two writes.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "@date20240507170304/");
    EXPECT_EQ(written[1], "@getname/");

    auto e = entry(id);
    EXPECT_EQ(e.custom_name, "Wheel 1");
    EXPECT_TRUE(e.init_ready);
    EXPECT_FALSE(e.init_pending);
    EXPECT_TRUE(e.date_synced);
    EXPECT_FALSE(e.retry_after_tick);
    // A successful initialisation leaves this device recorded as held.
    EXPECT_EQ(services.adapter_state->held_device_id(), id);
    EXPECT_EQ(store.persisted(), (std::vector<std::string>{id + "=Wheel 1"}));

    // Ready and name-updated carry the same payload; they are followed by the timing debug log and
    // by the device snapshot holding the reading's count.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"device-init-ready", "device-name-updated",
                                                       "ble-debug-log", "tallo-device"}));
    auto events = sink.events();
    EXPECT_EQ(events[0].payload, Json({{"deviceId", id}, {"name", "Wheel 1"}}));
    EXPECT_EQ(events[1].payload, events[0].payload);
    EXPECT_EQ(events[2].payload["trace"], "init_timing");
    EXPECT_TRUE(std::regex_match(
        events[2].payload["detail"].get<std::string>(),
        std::regex("设备 " + id +
                   " 初始化完成，耗时 [0-9]+ ms（含 resolve \\+ GATT 对时/取名称）")));
    EXPECT_EQ(events[3].payload["name"], "Wheel 1");
    EXPECT_EQ(events[3].payload["initReady"], true);
    EXPECT_EQ(events[3].payload["todayCount"], 42);

    // The whole initialisation is timed as one line under the init trace instead of a generic gatt
    // timing line. It still counts as one gatt sample and one init sample.
    EXPECT_EQ(diag_lines.count_containing("tallo_ble_init_device | resolve "), 1);
    EXPECT_EQ(diag_lines.count_containing("ble gatt timing:"), 0);
    auto report = services.metrics->report();
    EXPECT_EQ(report.gatt_sample_count, 1u);
    EXPECT_EQ(report.init_sample_count, 1u);
    // The gate is released once the attempt ends.
    EXPECT_FALSE(services.gate->locked());
}

TEST_F(InitWorkerTest, ClockAlreadySetOnlyReadsTheName) {
    auto dev = add_counter("c0b0c0d0e002", "Wheel 2");
    const std::string id = id_of(dev);
    make_pending(id, /*date_synced=*/true);
    run.run(init_attempt(ptr(), id, 1));
    // With the clock already synced only @getname/ is written, and the timing line uses the
    // get-name trace.
    EXPECT_EQ(texts_written(dev), (std::vector<std::string>{"@getname/"}));
    EXPECT_TRUE(entry(id).init_ready);
    EXPECT_EQ(diag_lines.count_containing("ble gatt timing: tallo_ble_get_name | resolve "), 1);
    EXPECT_EQ(diag_lines.count_containing("tallo_ble_init_device"), 0);
    EXPECT_EQ(services.metrics->report().gatt_sample_count, 1u);
}

TEST_F(InitWorkerTest, DeviceWithoutANameIsReadyWithAnEmptyName) {
    auto dev = add_counter("c0b0c0d0e003", std::nullopt);  // answers "[n][/n]"
    const std::string id = id_of(dev);
    make_pending(id);
    // A stale held record for another device, to see what a nameless init does to it.
    services.adapter_state->set_held_device_id("00000000-0000-0000-0000-00000000dead");
    run.run(init_attempt(ptr(), id, 1));

    auto e = entry(id);
    EXPECT_TRUE(e.init_ready);
    // An empty name is not stored: custom_name stays unset, nothing is persisted, and no
    // name-updated or device event is sent.
    EXPECT_FALSE(e.custom_name);
    EXPECT_TRUE(store.persisted().empty());
    EXPECT_FALSE(services.adapter_state->held_device_id());  // released, not replaced
    EXPECT_EQ(event_names(), (std::vector<std::string>{"device-init-ready", "ble-debug-log"}));
    EXPECT_EQ(sink.events()[0].payload, Json({{"deviceId", id}, {"name", ""}}));
    EXPECT_TRUE(std::regex_match(sink.events()[1].payload["detail"].get<std::string>(),
                                 std::regex(id + " init [0-9]+ms \\(no name\\)")));
    EXPECT_TRUE(diag_lines.has(diag::Level::Info, "device init ok (no name) for " + id));
}

TEST_F(InitWorkerTest, FailedAttemptSetsTheRetryTickAndTellsThePageNothing) {
    auto dev = add_counter("c0b0c0d0e004", "W");
    const std::string id = id_of(dev);
    make_pending(id);
    // The connect fails, so the attempt ends before any write.
    dev->script().push(Op::Connect,
                       Step::fail("org.bluez.Error.Failed: le-connection-abort-by-local"));
    run.run(init_attempt(ptr(), id, 40));
    auto e = entry(id);
    // retry_after_tick = tick + retry_ticks, so 40 + 30 = 70 with the fixture timings.
    EXPECT_EQ(e.retry_after_tick, 70u);
    EXPECT_TRUE(e.init_pending);
    EXPECT_FALSE(e.init_ready);
    EXPECT_FALSE(e.date_synced);
    // A failed attempt leaves the device pending and sends the page nothing.
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(diag_lines.has(
        diag::Level::Debug, "device init 将稍后重试（" + id +
                                "）: 连接设备失败（请靠近设备并保持广播）：org.bluez.Error.Failed: "
                                "le-connection-abort-by-local"));

    // The retry tick saturates.
    dev->script().push(Op::Connect, Step::fail("E"));
    // The device is not connected, so the second attempt reaches the queued connect failure.
    dev->set_connected(false);
    run.run(init_attempt(ptr(), id, UINT64_MAX - 3));
    // UINT64_MAX - 3 + 30 would wrap, so the tick is clamped to UINT64_MAX instead.
    EXPECT_EQ(entry(id).retry_after_tick, UINT64_MAX);
}

TEST_F(InitWorkerTest, ClockSetButNameTimedOutRetriesWithTheNameOnly) {
    services.timings.get_name_timeout = 1000ms;
    auto dev = add_counter("c0b0c0d0e005", "W");
    const std::string id = id_of(dev);
    make_pending(id);
    // The normal counter responder, except that @getname/ gets no reply: the date exchange
    // succeeds and the name times out after the 1 s set above.
    auto full = fake::counter_responder(std::optional<std::string>("Wheel 5"));
    dev->set_responder([full](const Characteristic& c, const Bytes& w) {
        if (std::string(w.begin(), w.end()) == "@getname/") return std::vector<fake::FakeReply>{};
        return full(c, w);
    });
    run.run(init_attempt(ptr(), id, 3));
    auto e = entry(id);
    // The date stays synced, so the retry writes only @getname/; the retry tick is 3 + 30 = 33.
    EXPECT_TRUE(e.date_synced);
    EXPECT_FALSE(e.init_ready);
    EXPECT_EQ(e.retry_after_tick, 33u);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(diag_lines.has(diag::Level::Warn,
                               "device init failed for " + id +
                                   ": 等待设备应答超时：1 秒内未收到 [n]名称[/n]。\n命令已写入，请检查"
                                   "设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。"));
    EXPECT_EQ(diag_lines.count_containing("tallo_ble_init_device"), 0);  // no timing line
    // A failed init adds no gatt sample.
    EXPECT_EQ(services.metrics->report().gatt_sample_count, 0u);

    dev->set_responder(full);
    dev->clear_calls();
    // Retrying at tick 33 with the full responder completes the name read.
    run.run(init_attempt(ptr(), id, 33));
    EXPECT_EQ(texts_written(dev), (std::vector<std::string>{"@getname/"}));
    EXPECT_TRUE(entry(id).init_ready);
    EXPECT_EQ(entry(id).custom_name, "Wheel 5");
}

TEST_F(InitWorkerTest, WithoutAnAdapterTheDeviceIsSkippedQuietly) {
    services.adapter_state->set_adapter(nullptr);
    auto dev = add_counter("c0b0c0d0e006", "W");
    make_pending(id_of(dev));
    // With no adapter the attempt returns without touching the device, logging anything or setting
    // a retry tick.
    run.run(init_attempt(ptr(), id_of(dev), 5));
    EXPECT_FALSE(entry(id_of(dev)).retry_after_tick);
    EXPECT_TRUE(dev->calls().empty());
    EXPECT_TRUE(diag_lines.lines().empty());
}

TEST_F(InitWorkerTest, AttemptWaitsForARunningPrewarmOfTheDevice) {
    auto dev = add_counter("c0b0c0d0e007", "W");
    const std::string id = id_of(dev);
    make_pending(id);
    // A running prewarm is represented by its completion signal in the prewarm map.
    auto signal = CompletionSignal::create();
    services.prewarm->insert(id, signal);
    auto attempt = run.start(init_attempt(ptr(), id, 1));
    ASSERT_TRUE(eventually([&] { return signal->waiting() == 1; }));
    EXPECT_NE(attempt.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(services.gate->locked());  // never waits for the prewarm under the gate
    EXPECT_TRUE(dev->calls().empty());
    // The entry is removed before the signal fires, so the woken wait finds no entry and the
    // attempt goes on.
    services.prewarm->remove(id);
    signal->fire();
    get_within(attempt);
    EXPECT_TRUE(entry(id).init_ready);
}

TEST_F(InitWorkerTest, APrewarmThatNeverEndsDelaysTheAttemptOnlyByTheBound) {
    // Upper limit on how long an attempt waits for a prewarm.
    services.timings.prewarm_wait = 300ms;
    auto dev = add_counter("c0b0c0d0e008", "W");
    const std::string id = id_of(dev);
    make_pending(id);
    auto never = CompletionSignal::create();
    services.prewarm->insert(id, never);
    const auto start = std::chrono::steady_clock::now();
    run.run(init_attempt(ptr(), id, 1));
    // It waited for the prewarm until the bound ran out (a lower bound a timer guarantees,
    // not a speed figure), then went on without it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(never->fired());
    EXPECT_EQ(never->waiting(), 0u);  // the abandoned wait left nothing behind
    // The attempt still completes after giving up on the prewarm.
    EXPECT_TRUE(entry(id).init_ready);
    services.prewarm->remove(id);
}

TEST_F(InitWorkerTest, WorkerVisitsDevicesInTurnAndEndsWithTheRun) {
    services.timings.retry_ticks = 1'000'000;  // no device comes round twice in this test
    std::vector<std::string> ids;
    for (const char* hex : {"c0b0c0d0e0c3", "c0b0c0d0e0a1", "c0b0c0d0e0b2"}) {
        auto dev = add_counter(hex, "W");
        // Every connect fails, so each visit leaves one retry line naming its device.
        dev->script().set_default(Op::Connect, Step::fail("E: out of range"));
        make_pending(id_of(dev));
        ids.push_back(id_of(dev));
    }
    std::sort(ids.begin(), ids.end());
    auto worker = start_worker();
    ASSERT_TRUE(
        eventually([&] { return diag_lines.count_containing("device init 将稍后重试") >= 3; }));
    services.running->stop();
    get_within(worker);
    std::vector<std::string> order;
    for (const auto& l : diag_lines.lines())
        if (l.text.starts_with("device init 将稍后重试（"))
            order.push_back(l.text.substr(std::string("device init 将稍后重试（").size(), 36));
    // Visits follow the sorted identifiers, not the order in which the devices were added.
    EXPECT_EQ(order, ids);
}

TEST_F(InitWorkerTest, WorkerOfAnEarlierRunEndsWhenANewRunStarts) {
    auto old_worker = start_worker();
    services.running->stop();
    ASSERT_TRUE(services.running->try_start());  // before the old worker looked again
    get_within(old_worker);                      // it must not carry on inside the new run
    EXPECT_TRUE(services.running->running());
}

TEST_F(InitWorkerTest, WorkerSkipsADeviceInsideItsRetryDelayAndRetriesAfterIt) {
    auto waiting = add_counter("c0b0c0d0e011", "A");
    auto fresh = add_counter("c0b0c0d0e012", "B");
    make_pending(id_of(waiting));
    // A retry tick that never arrives keeps A out of every pick.
    services.registry->update(id_of(waiting),
                              [](DeviceEntry& e) { e.retry_after_tick = UINT64_MAX; });
    make_pending(id_of(fresh));
    auto worker = start_worker();
    ASSERT_TRUE(eventually([&] { return entry(id_of(fresh)).init_ready; }));
    // B was done while A was skipped at every pick.
    EXPECT_TRUE(waiting->calls().empty());
    EXPECT_FALSE(entry(id_of(waiting)).init_ready);
    // A failed connect is retried once its delay is over.
    services.timings.retry_ticks = 3;
    services.running->stop();
    get_within(worker);

    auto flaky = add_counter("c0b0c0d0e013", "C");
    flaky->script().push(Op::Connect, Step::fail("E: busy"));
    make_pending(id_of(flaky));
    auto worker2 = start_worker();
    ASSERT_TRUE(eventually([&] { return entry(id_of(flaky)).init_ready; }));
    // One failed connect, then the retry that succeeds.
    EXPECT_EQ(flaky->count("connect"), 2);
    services.running->stop();
    get_within(worker2);
}

}  // namespace
}  // namespace corvalt::ble::testing
