// The flows against the BlueZ backend and the fake BlueZ on a private bus: the whole road
// from advertisements to initialised, named counters, the device commands, faults and the
// adapter failures, with the names stored by the storage module in a real database file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "ble/ble_commands.h"
#include "ble/bluez/bluez_central.h"
#include "ble/gatt_session.h"
#include "db/profiles.h"
#include "db/schema.h"
#include "flows_fixture.h"
#include "core/dispatcher.h"
#include "support/private_bus.h"
#include "support/tz_guard.h"

namespace corvalt::ble::testing {
namespace {

using corvalt::testing::PrivateBus;

// Display names stored by the storage module itself, in a real collector.db.
class SqliteNames {
  public:
    SqliteNames()
        : dir_(std::filesystem::temp_directory_path() /
               ("corvalt-names-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::remove_all(dir_);
        platform::AppDirs dirs{dir_, dir_ / "logs", dir_ / "cache"};
        db_ = db::open_live_db(dirs);
    }
    ~SqliteNames() { std::filesystem::remove_all(dir_); }

    BleStorageHooks hooks() {
        BleStorageHooks h;
        h.persist_device_display_name = [db = db_](const std::string& id,
                                                   const std::string& name) {
            return db::persist_device_display_name(*db, id, name);
        };
        h.hydrate_registry_names = [db = db_](const BleStorageHooks::SetCustomName& set) {
            return db::hydrate_registry_names(*db, set);
        };
        h.lookup_device_name = [db = db_](const std::string& id) {
            return db::lookup_device_name(*db, id);
        };
        return h;
    }

    // A fresh connection, so what is read is what reached the file.
    std::map<std::string, std::string> rows() {
        sqlite3* reader = nullptr;
        sqlite3_open((dir_ / "collector.db").c_str(), &reader);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(reader, "SELECT device_id, name FROM tallo_device_profiles", -1, &st,
                           nullptr);
        std::map<std::string, std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
        sqlite3_close(reader);
        return out;
    }

  private:
    std::filesystem::path dir_;
    std::shared_ptr<db::DbState> db_;
};

std::string counter_id(int index) {
    return fmt::format("00000000-0000-0000-0000-c0ffee00{:04x}", index);
}
std::string counter_address(int index) {
    return fmt::format("C0:FF:EE:00:{:02X}:{:02X}", index / 256, index % 256);
}

class BluezFlowsTest : public ::testing::Test {
  protected:
    BluezFlowsTest() {
        services = BleServices::create_states();
        services.central = bluez::make_bluez_central();
        services.storage = names.hooks();
        services.timings.retry_ticks = 4;  // a failed attempt comes back after a second
        services.timings.set_date_timeout = 2000ms;
        services.timings.flash_led_timeout = 2000ms;
        services.clock = [] { return kTestNow; };
        register_ble_commands(dispatcher, sink, services);
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("FLOWS_DUMP")) {
            for (const auto& l : diag_lines.lines()) fprintf(stderr, "diag %s\n", l.text.c_str());
            for (const auto& e : sink.events())
                fprintf(stderr, "event %s %s\n", e.name.c_str(), e.payload.dump().c_str());
            for (const auto& c : bus.control().calls()) fprintf(stderr, "call %s\n", c.c_str());
        }
        // The run's task ends and the backend's threads stop while the runtime still runs,
        // so no thread of the backend posts into it once it is gone.
        call("ble_stop_scan");
        if (auto done = services.running->last_task_done()) {
            EXPECT_TRUE(eventually([&] { return done->fired(); }, 10s));
        }
        services.central->shutdown();
        EXPECT_TRUE(eventually([&] { return !services.gate->locked(); }, 10s));
    }

    std::future<CommandResult> start(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        dispatcher.invoke(name, CommandPayload{std::move(args)},
                          [promise](CommandResult r) { promise->set_value(std::move(r)); });
        return future;
    }
    CommandResult call(const std::string& name, Json args = Json::object()) {
        auto f = start(name, std::move(args));
        if (f.wait_for(60s) != std::future_status::ready)
            return tl::unexpected(std::string("hung"));
        return f.get();
    }
    std::vector<std::string> traces(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& p : sink.payloads("ble-debug-log"))
            if (p["trace"] == kind)
                out.push_back(p["detail"].is_null() ? "<null>" : p["detail"].get<std::string>());
        return out;
    }
    std::set<std::string> ids_of(std::string_view event, std::string_view key) const {
        std::set<std::string> out;
        for (const auto& p : sink.payloads(event))
            out.insert(p[std::string(key)].get<std::string>());
        return out;
    }
    bool ready(const std::string& id) const {
        auto e = services.registry->get(id);
        return e && e->init_ready;
    }

    PrivateBus bus;
    SqliteNames names;
    RecordingSink sink;
    DiagCapture diag_lines;
    BleServices services;
    CoroRunner run{4};
    Dispatcher dispatcher{run.executor()};
};

TEST_F(BluezFlowsTest, CountersAreHeardInitialisedNamedAndCommanded) {
    // The fake's own counter names, as a simulated run uses them: each passes the name
    // rules (at most 12 characters), or its name reply would never count.
    bus.start_fake_bluez({"--counters", "3", "--interval-ms", "50"});
    corvalt::testing::TzGuard tz("Asia/Shanghai");  // the clock text is local time
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return sink.payloads("device-name-updated").size() == 3; }, 60s));

    const std::set<std::string> ids{counter_id(0), counter_id(1), counter_id(2)};
    // A counter named only by its own report is listed from its next event after the
    // name arrived, which may trail the name event.
    EXPECT_TRUE(eventually([&] { return ids_of("tallo-device", "id") == ids; }, 30s));
    EXPECT_EQ(ids_of("device-init-ready", "deviceId"), ids);
    for (const auto& p : sink.payloads("device-name-updated")) {
        const std::string id = p["deviceId"];
        const int index = std::stoi(id.substr(id.size() - 4), nullptr, 16);
        EXPECT_EQ(p["name"], fmt::format("Wheel-{}", index + 1));
    }
    // Every counter got its clock set to the local time, once, and its name read.
    auto calls = bus.control().calls();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::count(calls.begin(), calls.end(),
                             "WriteValue " + counter_address(i) +
                                 " ffe1 request @date20240507170304/"),
                  1)
            << i;
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "WriteValue " + counter_address(i) + " ffe1 request @getname/"),
                  calls.end());
    }
    // Names reached the database file.
    auto rows = names.rows();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[counter_id(1)], "Wheel-2");
    // A later "tallo-device" of an initialised counter says so.
    ASSERT_TRUE(eventually([&] {
        auto events = sink.payloads("tallo-device");
        return std::any_of(events.begin(), events.end(), [](const Json& j) {
            return j["initReady"] == true && j["rssi"].is_number();
        });
    }));

    // Rename, flash and clock through the dispatcher.
    ASSERT_EQ(*call("ble_set_device_name", {{"deviceId", counter_id(0)}, {"name", "厨房"}}),
              Json(nullptr));
    EXPECT_EQ(names.rows()[counter_id(0)], "厨房");
    EXPECT_EQ(sink.payloads("device-name-updated").back(),
              Json({{"deviceId", counter_id(0)}, {"name", "厨房"}}));

    sink.clear();
    // What the page had received when the answer came.
    std::promise<std::pair<CommandResult, std::size_t>> answered;
    dispatcher.invoke(
        "ble_flash_device_led", CommandPayload{{{"deviceId", counter_id(1)}}},
        [&](CommandResult r) {
            answered.set_value({std::move(r), sink.payloads("flash-led-started").size()});
        });
    auto [flashed, started_before_answer] = get_within(answered.get_future());
    EXPECT_EQ(started_before_answer, 1u);
    ASSERT_TRUE(flashed) << flashed.error();
    EXPECT_EQ(*flashed, "闪灯完成：flashledOK");
    EXPECT_EQ(sink.payloads("flash-led-started"),
              (std::vector<Json>{{{"deviceId", counter_id(1)}}}));
    EXPECT_EQ(services.adapter_state->held_device_id(), counter_id(1));
    EXPECT_EQ(*call("ble_is_device_connected", {{"deviceId", counter_id(1)}}), Json(true));

    auto synced = call("ble_sync_device_time", {{"deviceId", counter_id(2)}});
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(*synced, "校准时间成功（保持连接）");
    EXPECT_EQ(services.adapter_state->held_device_id(), counter_id(2));
    // Holding counter 2 let counter 1 go.
    EXPECT_EQ(*call("ble_is_device_connected", {{"deviceId", counter_id(1)}}), Json(false));

    // A second start while running only reports.
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    EXPECT_EQ(traces("scan_info"), (std::vector<std::string>{"扫描已在进行中。"}));

    ASSERT_EQ(*call("ble_stop_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return traces("scan_stop").size() == 1; }, 10s));
    EXPECT_FALSE(services.running->running());
    EXPECT_EQ(traces("scan_stop").at(0), "后台扫描循环结束。");
}

TEST_F(BluezFlowsTest, StoredNameShowsUntilTheCounterReportsItsOwn) {
    ASSERT_TRUE(names.hooks().persist_device_display_name(counter_id(0), "Kitchen"));
    bus.start_fake_bluez({"--counters", "1", "--interval-ms", "50", "--names", "Wheel-"});
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return sink.payloads("device-name-updated").size() == 1; }, 60s));
    // Its advertised name has no product prefix: only the stored name lists it at first.
    auto first = sink.payloads("tallo-device").at(0);
    EXPECT_EQ(first["name"], "Kitchen");
    EXPECT_EQ(first["initReady"], false);
    EXPECT_EQ(names.rows()[counter_id(0)], "Wheel-1");
}

TEST_F(BluezFlowsTest, FailedConnectsAreRetriedUntilTheCounterIsReady) {
    // The prewarm and the first attempt both fail to connect.
    bus.start_fake_bluez({"--counters", "1", "--interval-ms", "50", "--names", "Wheel-", "--fault",
                          "connect_fail_count=2"});
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return sink.payloads("device-init-ready").size() == 1; }, 60s));
    EXPECT_TRUE(ready(counter_id(0)));
    EXPECT_GE(diag_lines.count_containing("device init 将稍后重试（" + counter_id(0) +
                                          "）: 连接设备失败"),
              1);
    auto calls = bus.control().calls();
    EXPECT_GE(std::count(calls.begin(), calls.end(), "Connect " + counter_address(0)), 3);
}

TEST_F(BluezFlowsTest, LostLinkDuringAnExchangeAndASilentCounter) {
    bus.start_fake_bluez({"--counters", "1", "--interval-ms", "50", "--names", "Wheel-"});
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return ready(counter_id(0)); }, 60s));

    // The link drops right after the write: the reply stream ends.
    bus.control().set_fault_bool(counter_address(0), "disconnect_on_write", true);
    auto dropped = call("ble_sync_device_time", {{"deviceId", counter_id(0)}});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "收到空应答流");

    // The next command reconnects by itself.
    bus.control().set_fault_bool(counter_address(0), "disconnect_on_write", false);
    auto recovered = call("ble_sync_device_time", {{"deviceId", counter_id(0)}});
    ASSERT_TRUE(recovered) << recovered.error();

    // Silence: the clock command times out with its text; the flash counts as done.
    bus.control().set_fault_bool(counter_address(0), "silent", true);
    auto silent = call("ble_sync_device_time", {{"deviceId", counter_id(0)}});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(),
              "等待设备应答超时：2 秒内未收到 SetDateOK。\n命令已写入，请检查设备是否在 FFE4 "
              "上上报字符串。\n蓝牙连接仍会保持。");
    auto flash = call("ble_flash_device_led", {{"deviceId", counter_id(0)}});
    ASSERT_TRUE(flash) << flash.error();
    EXPECT_EQ(*flash, "");
}

// bluetoothd restarting during a run: what the run had is gone, so the run ends and the
// page is told (its button then shows the truth); once BlueZ is back, a new start
// collects and initialises the counters again.
TEST_F(BluezFlowsTest, BluezRestartEndsTheRunAndANewStartCollectsAgain) {
    bus.start_fake_bluez({"--counters", "1", "--interval-ms", "50"});
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return ready(counter_id(0)); }, 60s));
    EXPECT_TRUE(sink.payloads("ble-scan-ended").empty());

    bus.control().restart(300);
    ASSERT_TRUE(eventually([&] { return sink.payloads("ble-scan-ended").size() == 1; }, 20s));
    EXPECT_FALSE(services.running->running());
    EXPECT_EQ(traces("scan_stop").size(), 1u);

    ASSERT_TRUE(eventually([&] { return call("ble_check_adapter").has_value(); }, 20s));
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(
        eventually([&] { return sink.payloads("device-init-ready").size() == 2; }, 60s));
    EXPECT_TRUE(services.running->running());
    EXPECT_EQ(sink.payloads("ble-scan-ended").size(), 1u);
}

TEST_F(BluezFlowsTest, NoAdapter) {
    bus.start_fake_bluez({"--adapters", "0"});
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return !services.running->running(); }, 10s));
    EXPECT_EQ(traces("scan_error"), (std::vector<std::string>{"未发现可用的蓝牙适配器。"}));
    EXPECT_TRUE(traces("scan_start").empty());
    EXPECT_EQ(call("ble_check_adapter").error(),
              "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。");
}

TEST_F(BluezFlowsTest, NoBluetoothServiceOnTheBus) {
    ASSERT_EQ(*call("ble_start_scan"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return !services.running->running(); }, 10s));
    auto errors = traces("scan_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("枚举适配器失败：")) << errors[0];
    EXPECT_EQ(call("ble_check_adapter").error(), "无法枚举蓝牙适配器，请检查驱动是否正常。");
}

TEST_F(BluezFlowsTest, AdapterProbeOnAWorkingAdapter) {
    bus.start_fake_bluez();
    EXPECT_EQ(*call("ble_check_adapter"), Json(nullptr));
    EXPECT_EQ(call("ble_is_device_connected", {{"deviceId", counter_id(0)}}).error(),
              "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。");
}

}  // namespace
}  // namespace corvalt::ble::testing
