/*
 * Exercises the GATT session helpers against a scripted fake adapter and fake peripherals. The
 * helpers resolve an identifier through the adapter cache, bring a link to a usable state, locate
 * the FFE1 write and FFE4 notify characteristics, subscribe with a single recovery, write with a
 * fallback, wait for a parsed reply, release the held device and time a whole command. Fixture
 * tests share the adapter, the coroutine runner `run`, the diagnostic capture `diag_lines`, the
 * event `sink` and the shortened timings below. Scripted steps are queued per operation and
 * consumed in order, so each test arranges its failures before starting the call under test.
 */
#include "ble/gatt_session.h"

#include <gtest/gtest.h>

#include "ble/text_protocol.h"
#include "flows_fixture.h"

namespace corvalt::ble::testing {
namespace {

using fake::Op;
using fake::Step;

class GattSessionTest : public FlowsTest {
  protected:
    // Copied per test, so a test can change tries or timeouts without affecting the others.
    BleTimings timings = fast_timings();
};

TEST_F(GattSessionTest, ResolveFindsADeviceThatEntersTheCacheDuringTheTries) {
    timings.resolve_tries = 1000;  // far more tries than the test needs
    // Each peripheral-list query takes 5 ms, so the resolve loop is still part-way through its
    // tries when the device is added below.
    adapter->script().set_default(Op::Peripherals, Step::after(5ms));
    const std::string id = peripheral_id_text(fake::id_from_address_hex("a0b0c0d0e0f0"));
    auto pending = run.start(resolve_peripheral(*adapter, id, timings));
    // Missed at least once already: still trying.
    ASSERT_TRUE(eventually([&] { return adapter->peripheral_list_calls() >= 2; }));
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
    // Adding the device to the cache between tries lets the next list query succeed, and the
    // result's identifier must give back the same text.
    adapter->add_counter("a0b0c0d0e0f0", std::nullopt);
    auto r = get_within(pending);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(peripheral_id_text(r->peripheral->id()), id);
}

TEST_F(GattSessionTest, ResolveGivesUpAfterTheConfiguredTries) {
    timings.resolve_tries = 3;
    // Only the first list query fails and the device is never added. The result is the cache-miss
    // message, not the adapter's own error text.
    adapter->script().push(Op::Peripherals, Step::fail("org.bluez.Error.Failed: busy"));
    auto r = run.run(resolve_peripheral(*adapter, "00000000-0000-0000-0000-0000000000ff", timings));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "在适配器缓存中找不到该设备。请确认「开始采集」已开启且本机已扫描到设备出现在列表。");
}

TEST_F(GattSessionTest, ConnectedDeviceWithKnownCharacteristicsIsUsedAsItIs) {
    // Already connected and already discovered, so the session reuses the table: no connect or
    // discover call, zero times and discover_skipped set.
    auto dev = add_counter("a0b0c0d0e0f1", "W");
    dev->set_connected(true);
    run.run(dev->discover_services());
    // Setup calls are forgotten so only those made by ensure_connected are compared.
    dev->clear_calls();
    auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->connect_ms, 0u);
    EXPECT_EQ(conn->discover_ms, 0u);
    EXPECT_TRUE(conn->discover_skipped);
    EXPECT_EQ(dev->calls(), (std::vector<std::string>{"is_connected"}));
}

TEST_F(GattSessionTest, MissingCharacteristicsRetryDiscoveryThenReconnectOnce) {
    auto dev = add_counter("a0b0c0d0e0f2", "W");
    dev->set_gatt_table({});  // discovery never yields FFE1/FFE4
    auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
    // The call still succeeds although the characteristics are missing. The gap is logged once and
    // left for tallo_gatt_find_chars to report, which names the write characteristic first.
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_FALSE(conn->discover_skipped);
    // Property reads are dropped because only the order of link and discovery calls matters here.
    std::vector<std::string> gatt_calls;
    for (const auto& c : dev->calls())
        if (c != "properties") gatt_calls.push_back(c);
    // One discovery plus one retry on the first link, then a single disconnect and reconnect with
    // the same two discoveries; no second reconnect follows.
    EXPECT_EQ(gatt_calls,
              (std::vector<std::string>{"is_connected", "connect", "discover", "discover",
                                        "disconnect", "connect", "discover", "discover"}));
    EXPECT_EQ(diag_lines.count_containing("GATT 特征仍缺失 " + id_of(dev)), 1);
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    ASSERT_FALSE(chars);
    EXPECT_EQ(chars.error(), "未找到写特征 0000ffe1-0000-1000-8000-00805f9b34fb");
}

TEST_F(GattSessionTest, ConnectionErrorsCarryTheCentralsWords) {
    struct Case {
        const char* name;
        Op op;
        int skip;  // successful calls of that op before the failing one
        const char* expected;
    };
    const Case cases[] = {
        {"state query", Op::IsConnected, 0, "检查连接状态失败：org.bluez.Error.X: boom"},
        {"connect", Op::Connect, 0,
         "连接设备失败（请靠近设备并保持广播）：org.bluez.Error.X: boom"},
        {"first discovery", Op::Discover, 0,
         "GATT discover_services 失败：org.bluez.Error.X: boom"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A distinct address per case, e.g. n = 2 gives a0b0c0d0e102, so each case starts from a
        // fresh device and script.
        auto dev = add_counter(fmt::format("a0b0c0d0e1{:02x}", n++), "W");
        // Steps are consumed in order: skip successful calls of the op, then the failure the case
        // is about.
        for (int i = 0; i < c.skip; ++i) dev->script().push(c.op, Step::ok());
        dev->script().push(c.op, Step::fail("org.bluez.Error.X: boom"));
        auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
        ASSERT_FALSE(conn);
        // Each step's message is a fixed prefix followed by the central's text unchanged.
        EXPECT_EQ(conn.error(), c.expected);
    }
}

TEST_F(GattSessionTest, SecondDiscoveryAndReconnectErrors) {
    auto dev = add_counter("a0b0c0d0e201", "W");
    // The first discovery returns an empty table, which forces the retry discovery, and the script
    // then fails that retry.
    dev->queue_discovery_result({});
    dev->script().push(Op::Discover, Step::ok());
    dev->script().push(Op::Discover, Step::fail("E: again"));
    auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "GATT discover_services 重试失败：E: again");

    auto dev2 = add_counter("a0b0c0d0e202", "W");
    dev2->set_gatt_table({});
    // Both discoveries find nothing, so a reconnect follows; the first connect succeeds and the
    // reconnect fails.
    dev2->script().push(Op::Connect, Step::ok());
    dev2->script().push(Op::Connect, Step::fail("E: gone"));
    auto conn2 = run.run(ensure_connected(*adapter, id_of(dev2), timings));
    ASSERT_FALSE(conn2);
    EXPECT_EQ(conn2.error(), "重连设备失败：E: gone");
}

TEST(GattChars, PrefersTheCountersServiceAndNamesWhatIsMissing) {
    const Uuid ffe0 = Uuid::from_u16(0xFFE0), other = Uuid::from_u16(0x1800);
    const Uuid ffe1 = Uuid::from_u16(0xFFE1), ffe4 = Uuid::from_u16(0xFFE4);
    struct Case {
        const char* name;
        std::vector<Characteristic> chars;
        std::optional<Uuid> write_service;  // none: an error is expected
        std::string error;
    };
    // FFE1 under another service is accepted when it is the only one, and when FFE1 appears under
    // both services the one under FFE0 wins. A missing characteristic gives an error naming its
    // full 128-bit UUID.
    const Case cases[] = {
        {"ffe1 only elsewhere", {{ffe1, other, 0}, {ffe4, ffe0, 0}}, other, ""},
        {"ffe1 in both", {{ffe1, other, 0}, {ffe1, ffe0, 0}, {ffe4, ffe0, 0}}, ffe0, ""},
        {"no write",
         {{ffe4, ffe0, 0}},
         std::nullopt,
         "未找到写特征 0000ffe1-0000-1000-8000-00805f9b34fb"},
        {"no notify",
         {{ffe1, ffe0, 0}},
         std::nullopt,
         "未找到通知特征 0000ffe4-0000-1000-8000-00805f9b34fb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakePeripheral p(fake::id_from_address_hex("010203040506"), {});
        p.set_gatt_table(c.chars);
        p.set_connected(true);
        CoroRunner r(1);
        r.run(p.discover_services());
        // has_required_chars must agree with tallo_gatt_find_chars: it is true exactly when no
        // error is expected.
        EXPECT_EQ(has_required_chars(p), c.error.empty());
        auto found = tallo_gatt_find_chars(p);
        if (c.write_service) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->write.service_uuid, *c.write_service);
            EXPECT_EQ(found->notify.uuid, ffe4);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

TEST(GattErrRecoverable, MarkersInAnyLetterCase) {
    struct Case {
        const char* text;
        bool recoverable;
    };
    // Link-loss markers (disconnected, closed, aborted, the two hex codes and their Chinese
    // counterparts) and missing-characteristic errors are recoverable in any letter case.
    // Permission errors, reply timeouts and the empty string are not.
    const Case cases[] = {
        {"Peripheral disconnected: org.bluez.Error.NotConnected", true},
        {"DISCONNECTED", true},
        {"operation 0x80000013", true},
        {"HRESULT 0x80004004", true},
        {"Connection Closed", true},
        {"request Aborted", true},
        {"连接已关闭", true},
        {"操作已中止", true},
        {"链路断开", true},
        {"未找到写特征 x", true},
        {"未找到通知特征 y", true},
        {"org.bluez.Error.NotPermitted: Write not permitted", false},
        {"等待设备应答超时：8 秒内未收到 [n]名称[/n]。", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gatt_err_recoverable(c.text), c.recoverable) << c.text;
}

TEST_F(GattSessionTest, OneRecoveryOnALostSubscriptionAndNoneOtherwise) {
    struct Case {
        const char* error;
        int subscribes;
        bool ok;
    };
    const Case cases[] = {
        {"Peripheral disconnected: org.bluez.Error.NotConnected: Not Connected", 2, true},
        {"code 0x80000013", 2, true},
        {"org.bluez.Error.NotPermitted: no", 1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto dev = add_counter(fmt::format("a0b0c0d0e3{:02x}", n++), "W");
        dev->set_keep_characteristics_on_disconnect(true);
        auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
        ASSERT_TRUE(conn);
        auto chars = tallo_gatt_find_chars(*conn->peripheral);
        ASSERT_TRUE(chars);
        // The first subscribe fails with the case's text. A recoverable error leads to one
        // disconnect, a reconnect and a second subscribe; a non-recoverable one is returned at
        // once without disconnecting.
        dev->script().push(Op::Subscribe, Step::fail(c.error));
        auto stream = run.run(subscribe_with_recovery(*adapter, id_of(dev), *conn->peripheral,
                                                      chars->notify, timings));
        EXPECT_EQ(dev->count("subscribe"), c.subscribes);
        // Every subscribe attempt, failed or not, is paired with one unsubscribe.
        EXPECT_EQ(dev->count("unsubscribe"), c.subscribes);
        EXPECT_EQ(stream.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(stream.error(), std::string("订阅通知失败：") + c.error);
            EXPECT_EQ(dev->count("disconnect"), 0);
        } else {
            EXPECT_EQ(dev->count("disconnect"), 1);
        }
    }
}

TEST_F(GattSessionTest, RecoveryIsTriedOnlyOnce) {
    auto dev = add_counter("a0b0c0d0e401", "W");
    auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
    ASSERT_TRUE(conn);
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    // Both subscribes fail recoverably. The second failure is returned instead of starting another
    // recovery.
    dev->script().push(Op::Subscribe, Step::fail("Peripheral disconnected: a"));
    dev->script().push(Op::Subscribe, Step::fail("Peripheral disconnected: b"));
    auto stream = run.run(
        subscribe_with_recovery(*adapter, id_of(dev), *conn->peripheral, chars->notify, timings));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "订阅通知失败：Peripheral disconnected: b");
    EXPECT_EQ(dev->count("subscribe"), 2);
}

TEST_F(GattSessionTest, WriteFallsBackToWithoutResponse) {
    auto dev = add_counter("a0b0c0d0e501", "W");
    auto conn = run.run(ensure_connected(*adapter, id_of(dev), timings));
    auto chars = tallo_gatt_find_chars(*conn->peripheral);
    // Only the with-response write fails, so the without-response write succeeds and the first
    // error is not logged.
    dev->script().push(Op::WriteWithResponse, Step::fail("E: req refused"));
    auto ok = run.run(write_command(*conn->peripheral, chars->write, "@flashled/", "t"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dev->count("write-cmd ffe1 @flashled/"), 1);
    EXPECT_EQ(diag_lines.count_containing("req refused"), 0);

    // Both write kinds fail. The second error is reported, and the attempt is still logged under
    // the trace name passed as the last argument.
    dev->script().push(Op::WriteWithResponse, Step::fail("E: first"));
    dev->script().push(Op::WriteWithoutResponse, Step::fail("E: second"));
    auto failed = run.run(write_command(*conn->peripheral, chars->write, "@flashled/", "t"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入命令失败：E: second");
    EXPECT_TRUE(diag_lines.has(diag::Level::Info, "t write: \"@flashled/\""));
}

TEST_F(GattSessionTest, WaitReplySkipsOtherNotificationsAndReadsLossyText) {
    auto dev = add_counter("a0b0c0d0e601", "W");
    auto stream = run.run(dev->notifications());
    ASSERT_TRUE(stream);
    // The plain text does not match the expected reply and is logged at Info under the trace name.
    // The next notification, on another characteristic UUID, carries the reply with an invalid
    // UTF-8 byte.
    dev->notify_text("hello");
    dev->notify(Uuid::from_u16(0x2A19), Bytes{'[', 'n', ']', 0xFF, 'x', '[', '/', 'n', ']'});
    auto r =
        run.run(wait_reply(*stream, 2s, kExpectGetName, kTraceGetName, parse_getname_response));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "\xEF\xBF\xBDx");  // U+FFFD for the invalid byte
    EXPECT_TRUE(
        diag_lines.has(diag::Level::Info, "tallo_ble_get_name notify (no match): \"hello\""));
}

TEST_F(GattSessionTest, WaitReplyEndsWithTheStreamOrTheDeadline) {
    auto dev = add_counter("a0b0c0d0e701", "W");
    auto stream = run.run(dev->notifications());
    ASSERT_TRUE(stream);
    dev->notify_text("SetDate OK");  // not the reply
    // Dropping the link ends the notification stream, so wait_reply returns the empty-stream error
    // instead of waiting out the 5 s.
    dev->drop_link();
    auto ended = run.run(wait_reply(*stream, 5s, kExpectSetDate, "t", parse_setdate_ok));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "收到空应答流");

    auto stream2 = run.run(dev->notifications());
    // A fresh stream with no notifications runs into the deadline, and the 1000 ms appear in the
    // message as 1 second.
    auto timed_out = run.run(wait_reply(*stream2, 1000ms, kExpectSetDate, "t", parse_setdate_ok));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(),
              "等待设备应答超时：1 秒内未收到 SetDateOK。\n命令已写入，请检查设备是否在 FFE4 "
              "上上报字符串。\n蓝牙连接仍会保持。");
}

TEST_F(GattSessionTest, ReleaseHeldDevice) {
    auto a = add_counter("a0b0c0d0e801", "A");
    auto b = add_counter("a0b0c0d0e802", "B");
    // The adapter state is shared with the fixture services, so the held record can be set and
    // read directly.
    auto& state = *services.adapter_state;

    // Nothing held, or the held device is the one about to be used: nothing happens.
    run.run(release_held_device(state, *adapter, id_of(b)));
    state.set_held_device_id(id_of(b));
    run.run(release_held_device(state, *adapter, id_of(b)));
    EXPECT_EQ(state.held_device_id(), id_of(b));

    // Another device while A is held and connected: A is disconnected and no longer held.
    a->set_connected(true);
    state.set_held_device_id(id_of(a));
    run.run(release_held_device(state, *adapter, id_of(b)));
    EXPECT_FALSE(a->connected());
    EXPECT_FALSE(state.held_device_id());
    EXPECT_EQ(diag_lines.count_containing("ble sync: disconnect previous GATT-held " + id_of(a)),
              1);

    // A held device that is not connected (or gone): no line, but the record is cleared.
    state.set_held_device_id(id_of(a));
    run.run(release_held_device(state, *adapter, id_of(b)));
    EXPECT_FALSE(state.held_device_id());
    // Still one disconnect from the earlier step and still one log line: a held device that is not
    // connected is not disconnected again.
    EXPECT_EQ(a->count("disconnect"), 1);
    EXPECT_EQ(diag_lines.count_containing("ble sync: disconnect previous"), 1);
}

TEST_F(GattSessionTest, ReleaseKeepsAHeldDeviceRecordedWhileItDisconnected) {
    auto a = add_counter("a0b0c0d0e901", "A");
    auto b = add_counter("a0b0c0d0e902", "B");
    a->set_connected(true);
    // Delaying the disconnect by 50 ms opens a window in which another caller can change the held
    // record.
    a->script().push(Op::Disconnect, Step::after(50ms));
    auto& state = *services.adapter_state;
    state.set_held_device_id(id_of(a));
    auto f = run.start(release_held_device(state, *adapter, id_of(b)));
    ASSERT_TRUE(eventually([&] { return a->count("disconnect") == 1; }));
    state.set_held_device_id(id_of(b));  // a command recorded B meanwhile
    get_within(f);
    // The release clears the record only if it still names the device it disconnected, so B's
    // newer record survives.
    EXPECT_EQ(state.held_device_id(), id_of(b));
}

TEST_F(GattSessionTest, RunGattCommandTimesLineAlsoAfterATimeout) {
    auto dev = add_counter("a0b0c0d0ea01", "W");
    dev->set_responder({});  // silent device
    BleConnectionMetrics metrics;
    GattCommand cmd{"@flashled/", 1000ms, kTraceFlashLed, kExpectFlashLed, parse_flashled_ok};
    // Resolve, connect, subscribe and write succeed, but no reply ever arrives.
    auto r = run.run(run_gatt_command(*adapter, id_of(dev), cmd, &sink, &metrics, timings));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "等待设备应答超时：1 秒内未收到 flashledOK。\n命令已写入，请检查设备是否在 FFE4 "
              "上上报字符串。\n蓝牙连接仍会保持。");
    // The timing line, the metric sample and the started event come once the command has been
    // written, even though the reply then times out.
    EXPECT_EQ(diag_lines.count_containing("ble gatt timing: tallo_ble_flash_led | resolve "), 1);
    EXPECT_EQ(metrics.report().gatt_sample_count, 1u);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"flash-led-started"}));

    // A failure before the write: no timing line, no sample, no event.
    sink.clear();
    // Subscription now fails before anything is written.
    dev->script().push(Op::Subscribe, Step::fail("E: nope"));
    auto early = run.run(run_gatt_command(*adapter, id_of(dev), cmd, &sink, &metrics, timings));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "订阅通知失败：E: nope");
    // The counts stay at the earlier 1 because only the sink was cleared, not the diagnostic lines
    // or the metrics.
    EXPECT_EQ(diag_lines.count_containing("ble gatt timing:"), 1);
    EXPECT_EQ(metrics.report().gatt_sample_count, 1u);
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace corvalt::ble::testing
