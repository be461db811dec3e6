/*
 * Runs each BLE command through a Dispatcher registered by register_ble_commands against the
 * fixture's fake central and peripherals. Each test checks the reply text, the events the sink
 * received, the writes the device saw and what the adapter state holds afterwards. The start
 * helper turns the dispatcher's callback into a future, and call waits on it with a 30 s bound, so
 * a command that never answers fails its test as "hung" instead of blocking. ready_counter gives a
 * device the registry flags and reading that a worker-initialised counter would have. Reply waits
 * are cut to 1 s so the time-out cases end quickly and their texts, built by timeout_text, name
 * one second.
 */
#include <gtest/gtest.h>

#include <future>

#include "ble/ble_commands.h"
#include "ble/gatt_session.h"
#include "flows_fixture.h"
#include "core/dispatcher.h"
#include "support/tz_guard.h"

namespace corvalt::ble::testing {
namespace {

using fake::Op;
using fake::Step;

// Expected refusal for an id the registry does not have, which the tests below also get for a
// known id written in other letter case.
const char* const kNotReady = "设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。";
// Expected refusal for a device whose registry entry still has init_pending set.
const char* const kSyncing = "设备正在同步（同步日期与获取名称），请稍候再操作。";
// The reply time-out texts of a 1 s wait.
std::string timeout_text(std::string_view expected) {
    // The expected reply name goes in the middle; for example, timeout_text("SetNameOK") is what a
    // silent rename returns.
    return "等待设备应答超时：1 秒内未收到 " + std::string(expected) +
           "。\n命令已写入，请检查设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。";
}

class CommandsTest : public FlowsTest {
  protected:
    void SetUp() override {
        // The three reply waits are set before register_ble_commands receives services, so the
        // registered commands run with the 1 s waits that timeout_text spells out; the fixture's
        // defaults are 5 s.
        services.timings.flash_led_timeout = 1000ms;
        services.timings.set_name_timeout = 1000ms;
        services.timings.set_date_timeout = 1000ms;
        register_ble_commands(dispatcher, sink, services);
    }

    std::future<CommandResult> start(const std::string& name, Json args = Json::object()) {
        // The promise sits in a shared_ptr so the callback stays copyable and the promise lives
        // past start until the dispatcher answers.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        bool found =
            dispatcher.invoke(name, CommandPayload{std::move(args)},
                              [promise](CommandResult r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(found) << name;
        return future;
    }
    CommandResult call(const std::string& name, Json args = Json::object()) {
        auto f = start(name, std::move(args));
        // A bounded wait: a command stuck behind the gate or waiting on a reply comes back as
        // "hung" after 30 s rather than hanging the test.
        if (f.wait_for(30s) != std::future_status::ready)
            return tl::unexpected(std::string("hung"));
        return f.get();
    }

    // A counter the worker has initialised in this run, with a reading.
    std::shared_ptr<fake::FakePeripheral> ready_counter(std::string_view hex,
                                                        std::optional<std::string> name = "W") {
        auto dev = add_counter(hex, std::move(name));
        // mark_ready sets init_ready and date_synced, and the update then adds a last reading, so
        // the entry looks like one a run has already initialised and read.
        mark_ready(id_of(dev));
        services.registry->update(id_of(dev), [](DeviceEntry& e) {
            e.last_reading = AdvReading{20250314, 50, 1, 10};
        });
        return dev;
    }

    // Declared in the derived fixture, so it is built after the base members, including run whose
    // executor it uses, and destroyed before them.
    Dispatcher dispatcher{run.executor()};
};

// The gate is held for the whole test, so any refusal that tried to take it would block until
// call's 30 s bound and return "hung". Each exact expected text therefore also proves that the
// check ran before the gate.
TEST_F(CommandsTest, RefusalsComeInTheirOrderWithoutTakingTheGate) {
    auto ready = ready_counter("e0b0c0d0e001");
    auto pending = add_counter("e0b0c0d0e002", "P");
    // Known but still initialising, which is what the syncing refusal keys on.
    services.registry->upsert(id_of(pending), [](DeviceEntry& e) { e.init_pending = true; });
    std::string upper = id_of(ready);
    // Upper-cased copy of a real id; the table expects it to be refused as unknown, so ids are
    // matched by exact text.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    GateGuard busy = services.gate->try_lock();  // a refusal must not wait for it

    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::string r = id_of(ready);
    // Read in order, the table pins the order of checks: a missing or mistyped deviceId, then a
    // blank id after trimming, then an unknown id, then a pending device, then the name rules, and
    // last the adapter. A case with both a blank id and a bad name, for example, gets the id
    // error. The 13-letter name is one past the 12-character limit.
    const std::vector<Case> cases = {
        {"ble_flash_device_led", Json::object(),
         "command ble_flash_device_led missing required key deviceId"},
        {"ble_flash_device_led", {{"deviceId", 5}}, ""},  // type error: checked by prefix below
        {"ble_flash_device_led", {{"deviceId", "   "}}, "设备 ID 不能为空"},
        {"ble_sync_device_time", {{"deviceId", ""}}, "设备 ID 不能为空"},
        {"ble_set_device_name", {{"deviceId", " "}, {"name", "a/b"}}, "设备 ID 不能为空"},
        {"ble_flash_device_led", {{"deviceId", "00000000-0000-0000-0000-000000000000"}}, kNotReady},
        {"ble_flash_device_led", {{"deviceId", upper}}, kNotReady},
        {"ble_set_device_name", {{"deviceId", "nope"}, {"name", "a/b"}}, kNotReady},
        {"ble_sync_device_time", {{"deviceId", id_of(pending)}}, kSyncing},
        {"ble_set_device_name", {{"deviceId", id_of(pending)}, {"name", "a/b"}}, kSyncing},
        {"ble_set_device_name",
         {{"deviceId", r}},
         "command ble_set_device_name missing required key name"},
        {"ble_set_device_name", {{"deviceId", r}, {"name", "a/b"}}, "设备名称不能包含 /"},
        {"ble_set_device_name", {{"deviceId", r}, {"name", "   "}}, "设备名称不能为空"},
        {"ble_set_device_name",
         {{"deviceId", r}, {"name", "ABCDEFGHIJKLM"}},
         "设备名称最多 12 个字符"},
        // Ready and valid, but no run has brought the adapter up yet.
        {"ble_set_device_name",
         {{"deviceId", r}, {"name", "Ok"}},
         "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再修改名称。"},
        {"ble_flash_device_led",
         {{"deviceId", r}},
         "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「闪灯」"
         "。"},
        {"ble_sync_device_time",
         {{"deviceId", r}},
         "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「同步时间"
         "」。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto result = call(c.command, c.args);
        ASSERT_FALSE(result);
        // An empty expected text marks the wrong-type case, whose message has a fixed prefix
        // followed by detail the test does not pin.
        if (c.error.empty()) {
            EXPECT_TRUE(result.error().starts_with(
                "invalid args `deviceId` for command `ble_flash_device_led`: "))
                << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // No refusal reached the device or told the page anything.
    EXPECT_TRUE(ready->calls().empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(CommandsTest, FlashAnswersTheReplyAfterTheStartedEventAndHoldsTheDevice) {
    // Unlike the refusal test, the adapter is set here, so the command gets past the adapter
    // check.
    services.adapter_state->set_adapter(adapter);
    auto other = ready_counter("e0b0c0d0e010");
    other->set_connected(true);
    // other is connected and recorded as held, to show that flashing a different device releases
    // it.
    services.adapter_state->set_held_device_id(id_of(other));
    auto dev = ready_counter("e0b0c0d0e011");
    dev->set_responder([](const Characteristic&, const Bytes&) {
        // The reply is notified 30 ms after the write; the expected result shows its leading space
        // gone.
        std::string t = " flashledOK\0\0";
        return std::vector<fake::FakeReply>{
            {fake::counter_notify_uuid(), Bytes(t.begin(), t.end()), 30ms}};
    });
    // What the page had received when the answer came.
    std::promise<std::pair<CommandResult, std::size_t>> answered;
    // The callback records how many flash-led-started payloads the sink held at the moment of the
    // answer, which is how the test proves the event went out before the reply.
    dispatcher.invoke(
        "ble_flash_device_led", CommandPayload{{{"deviceId", "  " + id_of(dev) + " "}}},
        [&](CommandResult r) {
            answered.set_value({std::move(r), sink.payloads("flash-led-started").size()});
        });
    auto [result, started_before_answer] = get_within(answered.get_future());
    EXPECT_EQ(started_before_answer, 1u);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "闪灯完成：flashledOK");
    // The id was padded in the request but appears trimmed in the event.
    EXPECT_EQ(sink.payloads("flash-led-started").at(0), Json({{"deviceId", id_of(dev)}}));
    EXPECT_EQ(services.adapter_state->held_device_id(), id_of(dev));
    EXPECT_FALSE(other->connected());  // the previously held device was let go first
    EXPECT_TRUE(dev->connected());
    // Exactly one flash command was written to ffe1.
    EXPECT_EQ(dev->count("write-req ffe1 @flashled/"), 1);
}

TEST_F(CommandsTest, FlashWithoutAReplyStillSucceedsButAnEndedStreamDoesNot) {
    services.adapter_state->set_adapter(adapter);
    auto dev = ready_counter("e0b0c0d0e020");
    // An empty responder writes but never notifies; the command still answers with an empty text
    // and keeps the device held.
    dev->set_responder({});
    auto result = call("ble_flash_device_led", {{"deviceId", id_of(dev)}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "");
    EXPECT_EQ(services.adapter_state->held_device_id(), id_of(dev));
    EXPECT_EQ(sink.payloads("flash-led-started").size(), 1u);

    auto dropper = ready_counter("e0b0c0d0e021");
    // The device takes the command and the link drops before any reply.
    dropper->set_responder([weak = std::weak_ptr(dropper)](const Characteristic&, const Bytes&) {
        if (auto d = weak.lock()) d->drop_link();
        return std::vector<fake::FakeReply>{};
    });
    auto ended = call("ble_flash_device_led", {{"deviceId", id_of(dropper)}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "收到空应答流");
    // The device held by the first call is released, and the failed device is not recorded as
    // held.
    EXPECT_FALSE(services.adapter_state->held_device_id());  // released, nothing new held
}

TEST_F(CommandsTest, RenameStoresTheNameAndTellsThePage) {
    services.adapter_state->set_adapter(adapter);
    auto held = ready_counter("e0b0c0d0e030");
    held->set_connected(true);
    services.adapter_state->set_held_device_id(id_of(held));
    auto dev = ready_counter("e0b0c0d0e031", "Old");
    // Leading and trailing spaces are trimmed before the name is written, stored and sent to the
    // page.
    auto result = call("ble_set_device_name", {{"deviceId", id_of(dev)}, {"name", "  新名字 "}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
    EXPECT_EQ(dev->count("write-req ffe1 @setname新名字/"), 1);
    EXPECT_EQ(services.registry->get(id_of(dev))->custom_name, "新名字");
    EXPECT_EQ(store.persisted(), (std::vector<std::string>{id_of(dev) + "=新名字"}));
    // The name event comes before the device update, and the update already carries the new name.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"device-name-updated", "tallo-device"}));
    EXPECT_EQ(sink.payloads("device-name-updated").at(0),
              Json({{"deviceId", id_of(dev)}, {"name", "新名字"}}));
    EXPECT_EQ(sink.payloads("tallo-device").at(0)["name"], "新名字");
    // A rename neither releases nor records a held device.
    EXPECT_EQ(services.adapter_state->held_device_id(), id_of(held));
    EXPECT_TRUE(held->connected());
}

TEST_F(CommandsTest, RenameSucceedsWhenStoringFailsAndChangesNothingWhenTheDeviceIsSilent) {
    services.adapter_state->set_adapter(adapter);
    auto dev = ready_counter("e0b0c0d0e040", "Old");
    // Persisting now fails with "database is locked"; the rename still succeeds with only a
    // warning logged, and the registry and page get the new name.
    store.set_fail(true);
    auto result = call("ble_set_device_name", {{"deviceId", id_of(dev)}, {"name", "New"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(
        diag_lines.has(diag::Level::Warn, "persist device profile failed: database is locked"));
    EXPECT_EQ(services.registry->get(id_of(dev))->custom_name, "New");
    EXPECT_EQ(sink.payloads("device-name-updated").size(), 1u);

    store.set_fail(false);
    // Cleared so the silent case below can show that it sends no events at all.
    sink.clear();
    // Without a SetNameOK reply the command times out after its 1 s wait; the registry keeps
    // "New", nothing is persisted and the page hears nothing, so a name changes only once the
    // device confirms it.
    dev->set_responder({});
    auto silent = call("ble_set_device_name", {{"deviceId", id_of(dev)}, {"name", "Newer"}});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), timeout_text("SetNameOK"));
    EXPECT_EQ(services.registry->get(id_of(dev))->custom_name, "New");
    EXPECT_TRUE(store.persisted().empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(CommandsTest, SyncTimeSetsTheClockReadAfterTheGateAndHoldsTheDevice) {
    // With this zone, kTestNow (09:03:04 UTC) is written as 20240507170304 in the @date command.
    corvalt::testing::TzGuard tz("Asia/Shanghai");  // the clock text is local time
    services.adapter_state->set_adapter(adapter);
    auto dev = ready_counter("e0b0c0d0e050");
    auto result = call("ble_sync_device_time", {{"deviceId", id_of(dev)}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "校准时间成功（保持连接）");
    const auto written = dev->written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(std::string(written[0].begin(), written[0].end()), "@date20240507170304/");
    EXPECT_EQ(services.adapter_state->held_device_id(), id_of(dev));
    // Exactly one timing line is logged for the sync, yet the metrics report holds no GATT
    // samples.
    EXPECT_TRUE(diag_lines.count_containing("ble gatt timing: tallo_ble_sync | ") == 1);
    EXPECT_EQ(services.metrics->report().gatt_sample_count, 0u);  // commands record no samples

    dev->set_responder({});
    // A different held id shows that a failed sync clears the held device instead of leaving the
    // old one.
    services.adapter_state->set_held_device_id("someone-else");
    auto silent = call("ble_sync_device_time", {{"deviceId", id_of(dev)}});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), timeout_text("SetDateOK"));
    EXPECT_FALSE(services.adapter_state->held_device_id());
}

TEST_F(CommandsTest, ACommandWaitsForTheGateHolder) {
    services.adapter_state->set_adapter(adapter);
    auto dev = ready_counter("e0b0c0d0e060");
    // Stands in for the worker holding the gate; the command has to queue behind it.
    GateGuard worker = services.gate->try_lock();
    auto pending = start("ble_sync_device_time", {{"deviceId", id_of(dev)}});
    // While the command is queued it has neither answered nor written anything; releasing the gate
    // lets it finish.
    ASSERT_TRUE(eventually([&] { return services.gate->waiting() == 1; }));
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(dev->written().empty());
    worker.unlock();
    auto result = get_within(pending);
    EXPECT_TRUE(result) << result.error();
}

TEST_F(CommandsTest, CheckAdapter) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> error;
    };
    // The cases share one fixture and run in order: "usable" comes first so stop_scan_calls counts
    // only its own probe, and "no adapter" comes last because nothing in the loop adds the adapter
    // back. Each failure case pushes one scripted step before its call.
    const std::vector<Case> cases = {
        {"usable", [] {}, std::nullopt},
        {"manager fails", [&] { central->script().push(Op::CreateManager, Step::fail("no bus")); },
         "无法枚举蓝牙适配器，请检查驱动是否正常。"},
        {"listing fails", [&] { central->script().push(Op::Adapters, Step::fail("E")); },
         "无法枚举蓝牙适配器，请检查驱动是否正常。"},
        {"scan start fails",
         [&] { adapter->script().push(Op::StartScan, Step::fail("org.bluez.Error.NotReady")); },
         "蓝牙已检测到但无法启动扫描，请在系统设置中确认蓝牙已开启。"},
        {"no adapter", [&] { central->remove_adapters(); },
         "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        auto r = call("ble_check_adapter");
        if (!c.error) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json(nullptr));
            // The probe started a scan and stopped it again.
            EXPECT_FALSE(adapter->scanning());
            EXPECT_EQ(adapter->stop_scan_calls(), 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        }
    }
    // Even after a successful probe, the adapter state holds no adapter.
    EXPECT_FALSE(services.adapter_state->adapter());  // the probe never stores its adapter
}

TEST_F(CommandsTest, IsDeviceConnected) {
    auto on = add_counter("e0b0c0d0e070", "W");
    on->set_connected(true);
    auto off = add_counter("e0b0c0d0e071", "W");
    const char* not_ready =
        "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。";
    // Before any adapter is set, a blank id is refused first and a valid id gets the
    // not-initialised text.
    EXPECT_EQ(call("ble_is_device_connected", {{"deviceId", " "}}).error(), "设备 ID 不能为空");
    EXPECT_EQ(call("ble_is_device_connected", {{"deviceId", id_of(on)}}).error(), not_ready);

    services.adapter_state->set_adapter(adapter);
    std::string upper = id_of(on);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string id;
        bool connected;
    };
    // A tab and spaces around an id are trimmed; the upper-cased id and an unknown id answer false
    // rather than an error.
    const Case cases[] = {{id_of(on), true},
                          {"\t" + id_of(on) + "  ", true},
                          {id_of(off), false},
                          {upper, false},
                          {"00000000-0000-0000-0000-00000000ffff", false}};
    for (const auto& c : cases) {
        auto r = call("ble_is_device_connected", {{"deviceId", c.id}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, Json(c.connected)) << c.id;
    }

    // Failures while listing peripherals or reading a connection state come back with their own
    // prefix in front of the fake's message.
    adapter->script().push(Op::Peripherals, Step::fail("E: list"));
    EXPECT_EQ(call("ble_is_device_connected", {{"deviceId", id_of(on)}}).error(),
              "枚举 BLE 外围设备列表失败：E: list");
    on->script().push(Op::IsConnected, Step::fail("E: state"));
    EXPECT_EQ(call("ble_is_device_connected", {{"deviceId", id_of(on)}}).error(),
              "检查连接状态失败：E: state");
}

TEST_F(CommandsTest, StartAndStopThroughTheDispatcher) {
    auto started = call("ble_start_scan");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, Json(nullptr));
    // The scan task counts as started once it receives the adapter's events.
    ASSERT_TRUE(eventually([&] { return adapter->event_receivers() == 1; }));
    auto stopped = call("ble_stop_scan");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, Json(nullptr));
    // The test waits for the running flag to clear rather than assuming the stop call had already
    // cleared it.
    ASSERT_TRUE(eventually([&] { return !services.running->running(); }));
    // The adapter of the run answers the connection check after the run.
    auto dev = add_counter("e0b0c0d0e080", "W");
    EXPECT_EQ(*call("ble_is_device_connected", {{"deviceId", id_of(dev)}}), Json(false));
}

}  // namespace
}  // namespace corvalt::ble::testing
