/*
 * Drives the BLE scan task end to end through the FlowsTest fixture. start() runs ble_start_scan
 * through run, and stop() calls ble_stop_scan on services. Results are read from several places:
 * traces (ble-debug-log events keyed by their "trace" field), sink events such as tallo-device and
 * ble-scan-ended, the log, the registry, the store and the adapter. The scan loop works on its own
 * task, so every asynchronous result is awaited with eventually before it is asserted. The tests
 * cover starting and stopping, runs that fail to start, and decoding of manufacturer
 * advertisements. They also cover prewarm and initialisation of counters, and the order of a quick
 * stop followed by a start.
 */
#include "ble/scan_task.h"

#include <gtest/gtest.h>

#include "flows_fixture.h"

namespace corvalt::ble::testing {
namespace {

using fake::Op;
using fake::Step;

class ScanTaskTest : public FlowsTest {
  protected:
    void start() { run.run(ble_start_scan(ptr())); }
    void stop() { ble_stop_scan(services); }
    // Started, scanning and listening for events.
    void start_and_listen() {
        start();
        // The loop counts as listening once the adapter has exactly one event receiver. Tests emit
        // advertisements only after this point.
        ASSERT_TRUE(eventually([&] { return adapter->event_receivers() == 1; }));
    }
    // Stopped, and the run's scan task has ended.
    void stop_and_wait() {
        stop();
        // Waiting for the run's last task to fire ensures that the next start, or the end of the
        // test, does not race the old loop.
        ASSERT_TRUE(eventually([&] { return services.running->last_task_done()->fired(); }));
    }
    // Returns the position of the first event with this name in event_names(), or -1 when it is
    // absent. It is compared against index_of to check the order of events.
    int index_of_event(std::string_view name) {
        auto names = event_names();
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }
    // Returns the index in sink.events() of the nth (zero-based) ble-debug-log event whose trace
    // equals trace_kind, or -1. The counter i advances on every event, not only on traces, so the
    // result compares with index_of_event. For example, index_of("scan_start", 1) gives the
    // position of the second scan_start trace.
    int index_of(std::string_view trace_kind, int nth = 0) {
        int i = 0;
        for (const auto& e : sink.events()) {
            // Because && short-circuits, nth is decremented only on events that match both the
            // name and the trace kind, so it counts matching traces only.
            if (e.name == "ble-debug-log" && e.payload["trace"] == trace_kind && nth-- == 0)
                return i;
            ++i;
        }
        return -1;
    }
};

TEST_F(ScanTaskTest, StartBringsTheAdapterUpAndASecondStartOnlyReports) {
    // The name is stored before the start. Starting copies stored names into the fresh registry
    // entries, as the custom_name check below shows.
    store.set("00000000-0000-0000-0000-0000000000aa", "Stored");
    start_and_listen();
    EXPECT_TRUE(services.running->running());
    EXPECT_EQ(services.adapter_state->adapter(), adapter);
    EXPECT_EQ(traces("adapter_info"), (std::vector<std::string>{"hci0 (00:00:00:00:00:01)"}));
    EXPECT_EQ(traces("scan_start"),
              (std::vector<std::string>{
                  "已开始扫描 BLE。TalloDavoduz* 且含 0x07D7 厂商广播的设备将填入右侧列表。"}));
    EXPECT_TRUE(adapter->scanning());
    // The first scan filter lists no services, so scanning is not narrowed by service UUID.
    EXPECT_TRUE(adapter->scan_filters().at(0).services.empty());
    // Stored names are back in fresh entries.
    EXPECT_EQ(services.registry->get("00000000-0000-0000-0000-0000000000aa")->custom_name,
              "Stored");

    // This marker entry shows that a second start leaves the registry as it is.
    services.registry->upsert("marker", [](DeviceEntry&) {});
    // A start while already running only traces scan_info. The log keeps its single line, and the
    // central has still created only one manager.
    start();
    EXPECT_EQ(traces("scan_info"), (std::vector<std::string>{"扫描已在进行中。"}));
    EXPECT_TRUE(services.registry->contains("marker"));  // not emptied
    EXPECT_EQ(log(), (std::vector<std::string>{"INFO BLE scan started"}));
    EXPECT_EQ(central->managers_created(), 1);
}

TEST_F(ScanTaskTest, StopEndsTheLoopAndKeepsTheAdapter) {
    // A stop while idle produces no event and no log line.
    stop();  // idle: nothing at all
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(log().empty());

    start_and_listen();
    // The request is traced at once as scan_stop_req. The loop's own scan_stop trace arrives
    // later, which is why it is awaited.
    stop();
    EXPECT_EQ(traces("scan_stop_req"), (std::vector<std::string>{"停止扫描标记已发送。"}));
    ASSERT_TRUE(eventually([&] { return traces("scan_stop").size() == 1; }));
    EXPECT_EQ(traces("scan_stop").at(0), "后台扫描循环结束。");
    EXPECT_FALSE(services.running->running());
    EXPECT_FALSE(adapter->scanning());
    // The adapter stays in adapter_state after a stop.
    EXPECT_EQ(services.adapter_state->adapter(), adapter);
    // The page asked for the stop: it is not told the run ended by itself.
    ASSERT_TRUE(eventually([&] { return services.running->last_task_done()->fired(); }));
    // ble-scan-ended is sent only when a run ends without a stop request.
    EXPECT_TRUE(sink.payloads("ble-scan-ended").empty());
    EXPECT_EQ(log(),
              (std::vector<std::string>{"INFO BLE scan started", "INFO BLE scan stop requested"}));
}

TEST_F(ScanTaskTest, RunsThatCannotStartEndWithTheFlagCleared) {
    // Each case scripts one failure. error is the expected scan_error trace, and adapter_up says
    // whether an adapter was found before the failure, which decides whether adapter_info is
    // traced.
    struct Case {
        const char* name;
        std::function<void(fake::FakeCentral&, fake::FakeAdapter&)> setup;
        std::string error;
        bool adapter_up;
    };
    const std::vector<Case> cases = {
        {"no adapter", [](fake::FakeCentral& c, fake::FakeAdapter&) { c.remove_adapters(); },
         "未发现可用的蓝牙适配器。", false},
        {"listing fails",
         [](fake::FakeCentral& c, fake::FakeAdapter&) {
             // Listing the adapters fails, so no adapter_info or scan_start is traced.
             c.script().push(Op::Adapters,
                             Step::fail("org.freedesktop.DBus.Error.ServiceUnknown: no bluez"));
         },
         "枚举适配器失败：org.freedesktop.DBus.Error.ServiceUnknown: no bluez", false},
        {"manager fails",
         [](fake::FakeCentral& c, fake::FakeAdapter&) {
             // A failure to create the manager is reported with the same text prefix as a failure
             // to list adapters.
             c.script().push(Op::CreateManager, Step::fail("Failed to connect to bus"));
         },
         "枚举适配器失败：Failed to connect to bus", false},
        {"scan cannot start",
         [](fake::FakeCentral&, fake::FakeAdapter& a) {
             // The adapter is found and traced, then starting the scan fails with exactly the
             // scripted text.
             a.script().push(Op::StartScan,
                             Step::fail("org.bluez.Error.NotReady: Resource Not Ready"));
         },
         "org.bluez.Error.NotReady: Resource Not Ready", true},
        {"events cannot be taken",
         [](fake::FakeCentral&, fake::FakeAdapter& a) {
             a.script().push(Op::Events, Step::fail("E: no stream"));
         },
         "E: no stream", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink is cleared so that every count below belongs to this case alone.
        sink.clear();
        c.setup(*central, *adapter);
        start();
        ASSERT_TRUE(eventually([&] { return !services.running->running(); }));
        // The page learns that the run it started is over.
        ASSERT_TRUE(eventually([&] { return sink.payloads("ble-scan-ended").size() == 1; }));
        // The end event carries a null payload.
        EXPECT_EQ(sink.payloads("ble-scan-ended").at(0), Json(nullptr));
        EXPECT_EQ(traces("scan_error"), (std::vector<std::string>{c.error}));
        EXPECT_EQ(traces("adapter_info").size(), c.adapter_up ? 1u : 0u);
        // A run that never started its loop gives no scan_stop trace.
        EXPECT_TRUE(traces("scan_stop").empty());
        if (!c.adapter_up) {
            EXPECT_TRUE(traces("scan_start").empty());
        }
        // A new adapter replaces the old one and adapter_state is cleared. The next case then
        // starts from nothing, and any scripted step left on the old adapter goes with it.
        central->remove_adapters();
        adapter = central->add_adapter();
        services.adapter_state->set_adapter(nullptr);
    }
}

TEST_F(ScanTaskTest, ManufacturerEntriesInMapOrderAndOnlyTheCounterIsDecoded) {
    auto dev = add_counter("d0b0c0d0e001", std::nullopt, "TalloDavoduz01");
    start_and_listen();
    ManufacturerDataAdvertisement adv = counter_adv(dev->id(), 120);
    // A second manufacturer ID that is not the counter's. Its line is traced first, in key order,
    // and is not decoded.
    adv.manufacturer_data[0x004C] = Bytes(25, 0x11);
    adapter->emit(adv);
    ASSERT_TRUE(eventually([&] { return sink.payloads("tallo-device").size() == 1; }));
    // With no earlier reading, the broadcast increment shows as — and the event's incremental is
    // 0.
    EXPECT_EQ(traces("mfg_data"),
              (std::vector<std::string>{"mfg CID 0x004C (25 bytes, 非 Tallo)",
                                        "Tallo CID 0x07D7 | 类型=0x01 固件=0x0A 日期=20250314 "
                                        "当天圈数=120 广播增量=—"}));
    auto lines = sink.payloads("ble-debug-log");
    auto mfg = std::find_if(lines.begin(), lines.end(),
                            [](const Json& j) { return j["trace"] == "mfg_data"; });
    EXPECT_EQ((*mfg)["id"], id_of(dev));
    EXPECT_EQ((*mfg)["localName"], "TalloDavoduz01");
    EXPECT_EQ((*mfg)["rssi"], -60);

    auto event = sink.payloads("tallo-device").at(0);
    EXPECT_EQ(event["id"], id_of(dev));
    EXPECT_EQ(event["name"], "TalloDavoduz01");
    EXPECT_EQ(event["incremental"], 0);
    EXPECT_EQ(event["todayCount"], 120);
    EXPECT_EQ(event["broadcastDateYyyymmdd"], 20250314);

    // The decoded reading and the advertised name are kept in the registry entry.
    auto e = services.registry->get(id_of(dev)).value();
    EXPECT_EQ(e.last_reading->laps_today, 120);
    EXPECT_EQ(e.advertised_name, "TalloDavoduz01");
}

TEST_F(ScanTaskTest, IncrementFollowsTheEventBaseline) {
    auto dev = add_counter("d0b0c0d0e002", std::nullopt, "TalloDavoduz02");
    start_and_listen();
    // Worked example: 120 gives 0 (no baseline yet), 125 gives 125 - 120 = 5, and 3 is below 125,
    // so the increment is the new count 3 rather than a negative difference.
    for (std::uint16_t laps : {120, 125, 3}) {
        // Each emit is awaited before the next one, so the events and traces stay in emit order.
        const std::size_t before = sink.payloads("tallo-device").size();
        adapter->emit(counter_adv(dev->id(), laps));
        ASSERT_TRUE(eventually([&] { return sink.payloads("tallo-device").size() == before + 1; }));
    }
    auto mfg = traces("mfg_data");
    ASSERT_EQ(mfg.size(), 3u);
    EXPECT_TRUE(mfg[0].ends_with("当天圈数=120 广播增量=—"));
    EXPECT_TRUE(mfg[1].ends_with("当天圈数=125 广播增量=5"));
    EXPECT_TRUE(mfg[2].ends_with("当天圈数=3 广播增量=3"));
    std::vector<int> increments;
    for (const auto& p : sink.payloads("tallo-device")) increments.push_back(p["incremental"]);
    EXPECT_EQ(increments, (std::vector<int>{0, 5, 3}));
}

TEST_F(ScanTaskTest, ShortAndLongCounterPayloads) {
    auto dev = add_counter("d0b0c0d0e003", std::nullopt, "TalloDavoduz03");
    start_and_listen();
    ManufacturerDataAdvertisement short_adv;
    short_adv.id = dev->id();
    // A 12-byte counter payload is traced as too short, and no registry entry is made for it.
    short_adv.manufacturer_data[0x07D7] = Bytes(12, 0);
    adapter->emit(short_adv);
    ASSERT_TRUE(eventually([&] { return traces("mfg_data").size() == 1; }));
    EXPECT_EQ(traces("mfg_data").at(0), "Tallo CID 0x07D7 | 载荷过短 (12 bytes)");
    EXPECT_FALSE(services.registry->contains(id_of(dev)));

    ManufacturerDataAdvertisement long_adv = counter_adv(dev->id(), 77);
    // The payload is padded to 20 bytes. The extra bytes are ignored and the count 77 is still
    // read.
    long_adv.manufacturer_data[0x07D7].resize(20, 0xEE);
    adapter->emit(long_adv);
    ASSERT_TRUE(eventually([&] { return sink.payloads("tallo-device").size() == 1; }));
    EXPECT_EQ(services.registry->get(id_of(dev))->last_reading->laps_today, 77);
}

TEST_F(ScanTaskTest, FirstDecodedAdvertisementMakesTheDevicePendingAndPrewarmsItOnce) {
    auto dev = add_counter("d0b0c0d0e004", std::nullopt, "Other");  // no display name
    GateGuard hold = services.gate->try_lock();  // keeps prewarm and worker from finishing
    start_and_listen();
    // Two advertisements from the same device must start only one prewarm.
    adapter->emit(counter_adv(dev->id(), 1));
    adapter->emit(counter_adv(dev->id(), 2));
    ASSERT_TRUE(eventually([&] { return traces("mfg_data").size() == 2; }));
    auto e = services.registry->get(id_of(dev)).value();
    EXPECT_TRUE(e.init_pending);
    EXPECT_FALSE(e.date_synced);
    EXPECT_EQ(services.prewarm->size(), 1u);
    EXPECT_TRUE(sink.payloads("tallo-device").empty());  // no display name, no event
    // No event was sent for the first reading, so the second still has no baseline.
    EXPECT_TRUE(traces("mfg_data").at(1).ends_with("广播增量=—"));
    // Releasing the gate lets prewarm finish. init_ready follows, and exactly one discover line
    // shows that prewarm ran once.
    hold.unlock();
    ASSERT_TRUE(eventually([&] { return services.registry->get(id_of(dev))->init_ready; }));
    EXPECT_EQ(diag_lines.count_containing("prewarm: discover "), 1);
}

TEST_F(ScanTaskTest, StoredNameFillsAFirstHeardDevice) {
    auto dev = add_counter("d0b0c0d0e005", std::nullopt, "Other");
    start_and_listen();
    // The name is stored after the start, so it is looked up at the first decode. It then gives
    // the device a display name, and the event is sent under that name.
    store.set(id_of(dev), "Kitchen");  // stored after the start: found at first decode
    adapter->emit(counter_adv(dev->id(), 9));
    ASSERT_TRUE(eventually([&] { return sink.payloads("tallo-device").size() >= 1; }));
    EXPECT_EQ(sink.payloads("tallo-device").at(0)["name"], "Kitchen");
}

TEST_F(ScanTaskTest, OtherCentralEventsGiveTheirLines) {
    auto dev = add_counter("d0b0c0d0e006", std::nullopt, "TalloDavoduzX");
    start_and_listen();
    adapter->emit(DeviceDiscovered{dev->id()});
    adapter->emit(DeviceConnected{dev->id()});
    adapter->emit(StateUpdate{AdapterState::PoweredOff});
    ServiceDataAdvertisement sd;
    sd.id = dev->id();
    sd.service_data[Uuid::from_u16(0xFFE0)] = Bytes(3, 0);
    adapter->emit(sd);
    adapter->emit(ServicesAdvertisement{dev->id(), {Uuid::from_u16(0xFFE0)}});
    // Only the last emitted event's trace is awaited. The checks rely on the events being handled
    // in order.
    ASSERT_TRUE(eventually([&] { return traces("services_adv").size() == 1; }));
    EXPECT_EQ(traces("discovered"), (std::vector<std::string>{"<null>"}));
    EXPECT_EQ(traces("connected"), (std::vector<std::string>{"<null>"}));
    EXPECT_EQ(traces("adapter_state"), (std::vector<std::string>{"PoweredOff"}));
    EXPECT_EQ(traces("service_data"), (std::vector<std::string>{"svc 0000ffe0-0000… … 3 bytes"}));
    EXPECT_EQ(traces("services_adv"), (std::vector<std::string>{"1 service(s): 0000ffe0-0000…"}));
    // Discovery created the entry from the peripheral's properties; no reading, no event.
    EXPECT_EQ(services.registry->get(id_of(dev))->advertised_name, "TalloDavoduzX");
    EXPECT_TRUE(sink.payloads("tallo-device").empty());
    EXPECT_TRUE(services.running->running());  // powered off does not end the loop
}

TEST_F(ScanTaskTest, EndOfTheEventStreamEndsTheRun) {
    start_and_listen();
    // Ending the event stream ends the run by itself. This gives scan_stop without scan_stop_req
    // and sends ble-scan-ended after scan_stop.
    adapter->end_events();
    ASSERT_TRUE(eventually([&] { return !services.running->running(); }));
    EXPECT_EQ(traces("scan_stop").size(), 1u);
    EXPECT_TRUE(traces("scan_stop_req").empty());
    ASSERT_TRUE(eventually([&] { return sink.payloads("ble-scan-ended").size() == 1; }));
    EXPECT_GT(index_of_event("ble-scan-ended"), index_of("scan_stop"));
    start_and_listen();  // a new start is accepted
    EXPECT_EQ(traces("scan_start").size(), 2u);
}

TEST_F(ScanTaskTest, QuickStopAndStartDoNotMixTwoRuns) {
    // The old loop is slow to notice: its wait for events is long.
    services.timings.scan_event_wait = 300ms;
    start_and_listen();
    stop();
    services.timings.scan_event_wait = 20ms;
    start();
    ASSERT_TRUE(eventually([&] { return traces("scan_start").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return adapter->event_receivers() == 1; }));
    EXPECT_TRUE(services.running->running());
    EXPECT_EQ(traces("scan_stop").size(), 1u);
    // The old run ended (and stopped scanning) before the new one started.
    EXPECT_LT(index_of("scan_stop"), index_of("scan_start", 1));
    EXPECT_TRUE(adapter->scanning());
    EXPECT_TRUE(sink.payloads("ble-scan-ended").empty());  // neither run ended by itself

    // Only one loop handles the events of the new run.
    auto dev = add_counter("d0b0c0d0e007", std::nullopt, "TalloDavoduz07");
    adapter->emit(counter_adv(dev->id(), 5));
    ASSERT_TRUE(eventually([&] { return sink.payloads("tallo-device").size() == 1; }));
    // Exactly one mfg_data trace shows that a single loop handled the advertisement.
    EXPECT_EQ(traces("mfg_data").size(), 1u);
    stop_and_wait();
}

// Every run starts from an empty registry, so a counter initialised in one run has its
// clock set and its name read again in the next.
TEST_F(ScanTaskTest, EveryRunInitialisesItsCountersAgain) {
    auto dev = add_counter("d0b0c0d0e008", "Wheel 8", "TalloDavoduz08");
    for (std::size_t run_no = 1; run_no <= 2; ++run_no) {
        SCOPED_TRACE(run_no);
        start_and_listen();
        adapter->emit(counter_adv(dev->id(), 10));
        ASSERT_TRUE(eventually(
            [&] { return sink.payloads("device-init-ready").size() == run_no; }));
        // The counts equal run_no: each run writes the date and reads the name once more.
        EXPECT_EQ(dev->count("write-req ffe1 @date"), static_cast<int>(run_no));
        EXPECT_EQ(dev->count("write-req ffe1 @getname/"), static_cast<int>(run_no));
        stop_and_wait();
    }
}

TEST_F(ScanTaskTest, CountersAreInitialisedAndTheirNamesStored) {
    std::vector<std::shared_ptr<fake::FakePeripheral>> devs;
    for (int i = 0; i < 3; ++i)
        devs.push_back(add_counter(fmt::format("d0b0c0d0e1{:02x}", i), fmt::format("Wheel {}", i),
                                   fmt::format("TalloDavoduz{}", i)));
    start_and_listen();
    for (std::uint16_t round = 0; round < 2; ++round)
        for (auto& d : devs) adapter->emit(counter_adv(d->id(), 10 + round));
    ASSERT_TRUE(eventually([&] { return sink.payloads("device-name-updated").size() == 3; }));
    std::vector<std::string> stored = store.persisted();
    // Sorted because the devices may finish initialising in any order.
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.push_back(id_of(devs[i]) + "=Wheel " + std::to_string(i));
    EXPECT_EQ(stored, expected);
    for (int i = 0; i < 3; ++i) {
        const auto& d = devs[i];
        auto e = services.registry->get(id_of(d)).value();
        EXPECT_TRUE(e.init_ready);
        EXPECT_EQ(e.custom_name, "Wheel " + std::to_string(i));
        // Every device got its clock set and its name read once.
        EXPECT_EQ(d->count("write-req ffe1 @date"), 1);
        EXPECT_EQ(d->count("write-req ffe1 @getname/"), 1);
    }
    EXPECT_EQ(sink.payloads("device-init-ready").size(), 3u);
    stop_and_wait();
}

}  // namespace
}  // namespace corvalt::ble::testing
