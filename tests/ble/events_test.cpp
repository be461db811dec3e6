/*
 * Tests the device-payload emission path and its helpers against an in-memory fake central. The
 * fixture wires a fake adapter, a device registry and a recording sink together. Each test seeds
 * registry entries, runs the coroutine under test to completion and inspects the JSON the sink
 * captured. The cases cover the incremental count taken from consecutive readings, that count
 * under concurrent emissions, the payload's key order and values, when nothing is emitted,
 * warnings on refused emission, registry refresh and hydration, cached peripheral lookup, trace
 * lines and identifier parsing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ble/device_events.h"
#include "support/fake_central.h"
#include "ble/scan_trace.h"
#include "core/diag.h"
#include "support/recording_sink.h"
#include "support/run_coro.h"
#include "support/tz_guard.h"

namespace corvalt::ble {
namespace {

using corvalt::testing::CoroRunner;
using corvalt::testing::RecordingSink;
using fake::FakeCentral;
using fake::Op;
using fake::Step;

// 2025-03-14 01:30:05 UTC.
const SystemTime kEventTime{std::chrono::seconds(1741915805)};

// Every test gets fresh members, so registry entries and recorded payloads never carry over.
// Members initialize in declaration order, which adapter relies on because it is built from
// central.
struct Fixture : ::testing::Test {
    CoroRunner run;
    std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>();
    std::shared_ptr<fake::FakeAdapter> adapter = central->add_adapter();
    std::shared_ptr<DeviceRegistry> registry = DeviceRegistry::create();
    RecordingSink sink;

    // Runs one emission to completion, always stamped with the fixed kEventTime so that updatedAt
    // is deterministic.
    void emit(const PeripheralId& id) {
        run.run(emit_device_payload(sink, *adapter, *registry, id, kEventTime));
    }
    // Swaps only the entry's last reading. The date defaults to one value for every call, so
    // successive calls look like readings from the same day unless a test passes another date. The
    // last two reading fields are always 1 and 2.
    void set_laps(const std::string& key, std::uint16_t laps, std::uint32_t date = 20250314) {
        registry->upsert(key, [&](DeviceEntry& e) { e.last_reading = AdvReading{date, laps, 1, 2}; });
    }
};

TEST_F(Fixture, IncrementsBetweenConsecutiveEvents) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    const std::string key = dev->id().to_string();
    registry->upsert(key, [](DeviceEntry& e) { e.advertised_name = "TalloDavoduz-7"; });
    // This local Step shadows fake::Step inside the test body.
    struct Step {
        std::uint16_t laps;
        std::uint32_t incremental;
    };
    // first event 0 whatever the count; rise; no new reading; drop at a day change
    const Step steps[] = {{120, 0}, {135, 15}, {135, 0}, {900, 765}, {12, 12}, {12, 0}};
    for (const auto& s : steps) {
        set_laps(key, s.laps);
        emit(dev->id());
    }
    // One payload per emit call, so the sizes must match before indexing by step.
    auto events = sink.payloads(kEventTalloDevice);
    ASSERT_EQ(events.size(), std::size(steps));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]["incremental"], steps[i].incremental);
        EXPECT_EQ(events[i]["todayCount"], steps[i].laps);
    }
    // The stored baseline ends at the last emitted count, so the next emission will be measured
    // against 12.
    EXPECT_EQ(registry->get(key)->payload_baseline, std::optional<std::uint16_t>(12));
}

// Emissions racing for one device each take their increment under the entry's lock, so
// together they report exactly the rise of the day count, never a lap twice.
TEST_F(Fixture, ConcurrentEmissionsNeverCountTwice) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    const std::string key = dev->id().to_string();
    registry->upsert(key, [](DeviceEntry& e) { e.custom_name = "W"; });
    set_laps(key, 100);
    emit(dev->id());  // baseline 100
    // The writer raises the count one lap at a time from 101 to 600 while the main loop fires
    // emissions. Every increment is measured against the baseline of 100 set above, so they must
    // sum to 600 - 100 = 500.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint16_t laps = 101; laps <= 600; ++laps) set_laps(key, laps);
        stop = true;
    });
    std::vector<std::future<void>> running;
    while (!stop) {
        // Each round starts a batch of eight emissions for the same device at once.
        for (int i = 0; i < 8; ++i) running.push_back(run.start(emit_device_payload(sink, *adapter, *registry, dev->id(), kEventTime)));
        // The whole batch is awaited before the next round, so running never holds more than eight
        // futures.
        for (auto& f : running) corvalt::testing::get_within(f);
        running.clear();
    }
    writer.join();
    // This emission runs after the writer has finished and picks up any rise the racing emissions
    // missed, so the sum can reach exactly 500.
    emit(dev->id());
    std::uint64_t sum = 0;
    auto events = sink.payloads(kEventTalloDevice);
    for (const auto& e : events) sum += e["incremental"].get<std::uint64_t>();
    EXPECT_EQ(sum, 500u);
    EXPECT_EQ(events.back()["todayCount"], 600);
}

TEST_F(Fixture, PayloadShapeAndKeyOrder) {
    // The guard switches the process time zone for this test only. Shanghai is eight hours ahead
    // of UTC, so updatedAt shows the fixed instant shifted by eight hours.
    corvalt::testing::TzGuard tz("Asia/Shanghai");
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    const std::string key = dev->id().to_string();
    registry->upsert(key, [](DeviceEntry& e) {
        e.custom_name = "";
        e.init_ready = true;
        e.last_reading = AdvReading{20250314, 42, 1, 2};
    });
    emit(dev->id());
    auto events = sink.payloads(kEventTalloDevice);
    ASSERT_EQ(events.size(), 1u);
    Json p = events[0];
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the comparison checks their order as well as their
    // presence.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "incremental", "todayCount",
                                              "broadcastDateYyyymmdd", "updatedAt", "synced",
                                              "initReady", "rssi"}));
    // The id is the hex address in lowercase, placed in the last group of a UUID-shaped string
    // with zeros in front.
    EXPECT_EQ(p["id"], "00000000-0000-0000-0000-a1b2c3d4e5f6");
    EXPECT_EQ(p["name"], "");  // a stored empty name is a name
    EXPECT_EQ(p["broadcastDateYyyymmdd"], 20250314);
    EXPECT_EQ(p["synced"], false);
    EXPECT_EQ(p["initReady"], true);
    // The test never sets rssi, so -60 is what the fake reports when nothing is scripted.
    EXPECT_EQ(p["rssi"], -60);
    EXPECT_EQ(p["updatedAt"], "2025-03-14 09:30:05");  // local time of the instant given
}

// Each device misses a different requirement: one has an advertised name but no accepted name, one
// has a custom name but no reading, and one has no registry entry. None of them yields a payload.
TEST_F(Fixture, NoEventWithoutNameReadingOrEntry) {
    auto named = adapter->add_counter("000000000001", "Watch");
    auto stored_only = adapter->add_counter("000000000002", "TalloDavoduz-2");
    // no name: advertised name lacks the prefix
    registry->upsert(named->id().to_string(), [](DeviceEntry& e) {
        e.advertised_name = "Watch";
        e.last_reading = AdvReading{1, 1, 1, 1};
    });
    // only a stored profile, never decoded
    registry->upsert(stored_only->id().to_string(), [](DeviceEntry& e) { e.custom_name = "A"; });
    emit(named->id());
    emit(stored_only->id());
    emit(fake::id_from_address_hex("0000000000ff"));  // no entry at all
    EXPECT_TRUE(sink.payloads(kEventTalloDevice).empty());
    // Emitting for an unknown id must not insert an entry as a side effect.
    EXPECT_FALSE(registry->contains(fake::id_from_address_hex("0000000000ff").to_string()));
}

TEST_F(Fixture, UnreadablePropertiesGiveNullRssi) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    registry->upsert(dev->id().to_string(), [](DeviceEntry& e) {
        e.custom_name = "W";
        e.last_reading = AdvReading{1, 1, 1, 1};
    });
    // Scripts a single failure for the next properties query. The payload is still emitted, with a
    // null rssi rather than being dropped.
    dev->script().push(Op::Properties, Step::fail("org.bluez.Error.Failed: gone"));
    emit(dev->id());
    auto events = sink.payloads(kEventTalloDevice);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]["rssi"].is_null());
}

TEST_F(Fixture, RefusedEmissionWarnsAndGoesOn) {
    std::vector<std::string> warnings;
    std::mutex m;
    // Only warnings are kept. The mutex guards the vector in case diag calls the sink from another
    // thread.
    diag::set_sink([&](diag::Level level, std::string_view text) {
        std::lock_guard lock(m);
        if (level == diag::Level::Warn) warnings.emplace_back(text);
    });
    // With the sink refusing, each emit call logs one warning naming its event and returns
    // normally, which is why the second call still runs.
    sink.set_refuse(true);
    emit_device_init_ready(sink, "x", "");
    debug_log(sink, trace::kScanStart, trace::kTextScanStarted);
    // Clears the diag sink before warnings and m go out of scope, since the lambda captures both
    // by reference.
    diag::set_sink({});
    EXPECT_EQ(warnings, (std::vector<std::string>{"emit device-init-ready failed: event refused",
                                                  "emit ble-debug-log failed: event refused"}));
}

TEST_F(Fixture, RefreshKeepsOldNameAndHydrateFillsOnlyMissing) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    const std::string key = dev->id().to_string();
    // The first refresh copies the advertised name into the entry. The second refresh sees
    // properties without a name and keeps the old one.
    run.run(refresh_registry_entry(*adapter, *registry, dev->id()));
    EXPECT_EQ(registry->get(key)->advertised_name, std::optional<std::string>("TalloDavoduz-7"));
    auto props = PeripheralProperties{};
    props.rssi = -70;  // stopped advertising its name
    dev->set_properties(props);
    run.run(refresh_registry_entry(*adapter, *registry, dev->id()));
    EXPECT_EQ(registry->get(key)->advertised_name, std::optional<std::string>("TalloDavoduz-7"));

    int lookups = 0;
    NameLookup lookup = [&](const std::string& id) -> std::optional<std::string> {
        ++lookups;
        if (id == key) return std::string("Stored");
        return std::nullopt;
    };
    // Fills custom_name from the lookup only when the entry has none. The second call therefore
    // skips the lookup, and a key with no entry is left absent.
    hydrate_cached_profile(lookup, *registry, key);
    EXPECT_EQ(registry->get(key)->custom_name, std::optional<std::string>("Stored"));
    hydrate_cached_profile(lookup, *registry, key);  // already named: no lookup
    EXPECT_EQ(lookups, 1);
    hydrate_cached_profile(lookup, *registry, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(registry->size(), 1u);  // never creates
}

// The match is on the exact id string. The uppercase spelling of the same id finds nothing, and a
// failed peripherals listing yields null instead of an error.
TEST_F(Fixture, FindCachedPeripheralIsExact) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", std::nullopt);
    auto found = run.run(find_cached_peripheral(*adapter, "00000000-0000-0000-0000-a1b2c3d4e5f6"));
    EXPECT_EQ(found.get(), dev.get());
    auto upper = run.run(find_cached_peripheral(*adapter, "00000000-0000-0000-0000-A1B2C3D4E5F6"));
    EXPECT_EQ(upper, nullptr);
    adapter->script().push(Op::Peripherals, Step::fail("org.bluez.Error.Failed: x"));
    auto failed = run.run(find_cached_peripheral(*adapter, "00000000-0000-0000-0000-a1b2c3d4e5f6"));
    EXPECT_EQ(failed, nullptr);
}

TEST_F(Fixture, TraceEntries) {
    auto dev = adapter->add_counter("a1b2c3d4e5f6", "TalloDavoduz-7");
    run.run(emit_peripheral_debug_entry(sink, *adapter, trace::kDiscovered, dev->id()));
    debug_log(sink, trace::kAdapterState, adapter_state_name(AdapterState::PoweredOff));
    auto lines = sink.payloads(kEventBleDebugLog);
    ASSERT_EQ(lines.size(), 2u);
    Json device_line = lines[0];
    // The iso timestamp comes from the wall clock, so it is overwritten before the exact text
    // comparison, which also fixes the key order.
    device_line["iso"] = "T";
    EXPECT_EQ(to_json_text(device_line),
              R"({"iso":"T","trace":"discovered","id":"00000000-0000-0000-0000-a1b2c3d4e5f6",)"
              R"("localName":"TalloDavoduz-7","rssi":-60,"detail":null})");
    Json adapter_line = lines[1];
    adapter_line["iso"] = "T";
    // An adapter-level line has no device: its id is a dash and localName and rssi are null, while
    // the state goes into detail.
    EXPECT_EQ(to_json_text(adapter_line),
              R"({"iso":"T","trace":"adapter_state","id":"—","localName":null,"rssi":null,)"
              R"("detail":"PoweredOff"})");
}

// truncate_uuid keeps the first two groups and adds an ellipsis. services_adv_detail reports the
// full count of 8 but lists only six. service_data_detail gives nothing for an empty map. With two
// entries, only the first in map order appears (0xFE95 sorts before 0xFFFF), with its length of 9
// bytes and a trailing ellipsis.
TEST(TraceDetails, UuidsAndServices) {
    EXPECT_EQ(truncate_uuid(Uuid::from_u16(0xFFE0)), "0000ffe0-0000…");
    std::vector<Uuid> eight;
    for (std::uint16_t i = 0; i < 8; ++i) eight.push_back(Uuid::from_u16(0x1800 + i));
    EXPECT_EQ(services_adv_detail(eight),
              "8 service(s): 00001800-0000…, 00001801-0000…, 00001802-0000…, "
              "00001803-0000…, 00001804-0000…, 00001805-0000…");
    EXPECT_EQ(services_adv_detail({}), "0 service(s): ");
    EXPECT_FALSE(service_data_detail({}).has_value());
    std::map<Uuid, Bytes> data{{Uuid::from_u16(0xFE95), Bytes(9, 0)}, {Uuid::from_u16(0xFFFF), {}}};
    EXPECT_EQ(service_data_detail(data), std::optional<std::string>("svc 0000fe95-0000… … 9 bytes"));
}

// An address must be six colon-separated hex pairs. Five pairs, dashes, or path-like text give no
// id. Uuid::parse rejects a short last group and accepts uppercase hex as equal to the from_u16
// value.
TEST(Identifiers, FromAddress) {
    EXPECT_EQ(peripheral_id_from_address("A1:B2:C3:D4:E5:F6")->to_string(),
              "00000000-0000-0000-0000-a1b2c3d4e5f6");
    EXPECT_FALSE(peripheral_id_from_address("A1:B2:C3:D4:E5").has_value());
    EXPECT_FALSE(peripheral_id_from_address("A1-B2-C3-D4-E5-F6").has_value());
    EXPECT_FALSE(peripheral_id_from_address("../../x:yy:zz:aa:bb").has_value());
    EXPECT_FALSE(Uuid::parse("0000ffe0-0000-1000-8000-00805f9b34f").has_value());
    EXPECT_EQ(Uuid::parse("0000FFE0-0000-1000-8000-00805F9B34FB"), Uuid::from_u16(0xFFE0));
}

}  // namespace
}  // namespace corvalt::ble
