/*
 * Tests the device-table storage commands through the fixture's dispatcher: the per-device
 * latest-sample table, the device catalogue, hiding, clearing and their demo counterparts. Each
 * test seeds rows by raw SQL on the live connection or through append_device_samples, then
 * compares the JSON text a command answers. The failure cases check that one bad row or a poisoned
 * lock turns the whole answer into an "ERR:" string instead of a partial list.
 */
#include "fixture.h"

namespace corvalt::db::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Adds nothing to StorageFixture; each test still gets its own temporary data directory and
// freshly opened databases.
struct DeviceTable : StorageFixture {};

TEST_F(DeviceTable, EmptyDatabaseAnswersEmptyListsAndZero) {
    // On an empty database every list command answers an empty JSON array rather than an error.
    for (const char* cmd : {"get_device_table_rows", "list_sample_devices",
                            "demo_get_device_table_rows", "demo_list_sample_devices"})
        EXPECT_EQ(answer(cmd), "[]") << cmd;
    // The clear commands answer the number of deleted sample rows, so zero here.
    EXPECT_EQ(answer("clear_all_devices"), "0");
    EXPECT_EQ(answer("demo_clear_all_devices"), "0");
}

// The table row for "dev" carries sample 8's values although sample 7 has the later time, so
// "latest" follows sample order, not recorded_at. Synced stored as 2 reads back true and 0 false,
// the integer speed 4 comes back as 4.0, and "b" has no stored name, so its name falls back to the
// id.
TEST_F(DeviceTable, LatestSampleIsTheLastInsertedWhateverItsTime) {
    live_exec(
        "INSERT INTO tallo_device_samples (sample_id, device_id, incremental, today_count, "
        "synced, speed, recorded_at) VALUES "
        "(7, 'dev', 1, 10, 0, 1.5, '2025-03-07 10:05:00'),"
        "(8, 'dev', 2, 12, 2, 2.0, '2025-03-07 10:00:00'),"
        "(9, 'b', 3, 3, 0, 4, '2025-03-07 09:00:00')");
    ASSERT_TRUE(persist_device_display_name(*db, "dev", "Kitchen"));
    EXPECT_EQ(
        answer("get_device_table_rows"),
        R"([{"id":"b","name":"b","incremental":3,"todayCount":3,"updatedAt":"2025-03-07 09:00:00","synced":false,"speed":4.0},)"
        R"({"id":"dev","name":"Kitchen","incremental":2,"todayCount":12,"updatedAt":"2025-03-07 10:00:00","synced":true,"speed":2.0}])");
}

// Hiding answers null; the hidden device drops out of the table, but the catalogue still lists
// both devices.
TEST_F(DeviceTable, HiddenDevicesLeaveTheTableButStayInTheCatalogue) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00"), sample("b", 1, 1, "2025-03-07 09:00:00")});
    ASSERT_EQ(answer("hide_device_from_list", R"({"deviceId":"a"})"), "null");
    auto table = call("get_device_table_rows");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ((*table)[0]["id"], "b");
    EXPECT_EQ(answer("list_sample_devices"),
              R"([{"deviceId":"a","name":"a"},{"deviceId":"b","name":"b"}])");
}

// Two devices share the name Kitchen, so the id decides: k1 before k2. "no-samples" has a stored
// name but no samples and is absent, and k1 appears once despite two samples, so the catalogue
// draws one entry per device that has samples.
TEST_F(DeviceTable, CatalogueOrdersByNameThenId) {
    append({sample("z-id", 1, 1, "2025-03-07 09:00:00"), sample("B", 1, 1, "2025-03-07 09:00:00"),
            sample("k2", 1, 1, "2025-03-07 09:00:00"), sample("k1", 1, 1, "2025-03-07 09:00:00"),
            sample("k1", 1, 1, "2025-03-07 09:01:00")});
    ASSERT_TRUE(persist_device_display_name(*db, "z-id", "Z"));
    ASSERT_TRUE(persist_device_display_name(*db, "k2", "Kitchen"));
    ASSERT_TRUE(persist_device_display_name(*db, "k1", "Kitchen"));
    ASSERT_TRUE(persist_device_display_name(*db, "no-samples", "A first"));
    EXPECT_EQ(answer("list_sample_devices"),
              R"([{"deviceId":"B","name":"B"},{"deviceId":"k1","name":"Kitchen"},)"
              R"({"deviceId":"k2","name":"Kitchen"},{"deviceId":"z-id","name":"Z"}])");
}

// "3" counts the sample rows removed (two for a, one for b). The stored name survives the clear,
// and b is listed again after new samples because the hidden list was emptied too.
TEST_F(DeviceTable, ClearKeepsNamesAndEmptiesTheHiddenList) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00"), sample("a", 1, 2, "2025-03-07 09:01:00"),
            sample("b", 1, 1, "2025-03-07 09:00:00")});
    ASSERT_TRUE(persist_device_display_name(*db, "a", "Named"));
    ASSERT_EQ(answer("hide_device_from_list", R"({"deviceId":"b"})"), "null");
    EXPECT_EQ(answer("clear_all_devices"), "3");
    EXPECT_EQ(answer("list_hidden_device_ids"), "[]");
    append({sample("a", 5, 7, "2025-03-07 10:00:00"), sample("b", 1, 1, "2025-03-07 10:00:00")});
    auto table = call("get_device_table_rows");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0]["name"], "Named");
    EXPECT_EQ((*table)[1]["id"], "b");
}

// The trigger makes any delete on the hidden-list table abort. The clear answers the trigger's
// message, and the sample count is still 1 afterwards, so the sample delete was undone together
// with the failed one.
TEST_F(DeviceTable, ClearIsAllOrNothing) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00")});
    ASSERT_EQ(answer("hide_device_from_list", R"({"deviceId":"a"})"), "null");
    live_exec(
        "CREATE TRIGGER keep BEFORE DELETE ON tallo_device_list_hidden BEGIN SELECT "
        "RAISE(ABORT, 'hidden list is locked'); END;");
    EXPECT_EQ(answer("clear_all_devices"), "ERR:hidden list is locked");
    EXPECT_EQ(live("SELECT COUNT(*) FROM tallo_device_samples")[0][0], "1");
}

// Inserting 1.5 stores a REAL in incremental for device b; the whole list fails with an error
// naming that column, even though row a is valid.
TEST_F(DeviceTable, ValuesOfTheWrongStorageClassFailTheWholeList) {
    live_exec(
        "INSERT INTO tallo_device_samples (device_id, incremental, today_count, synced, "
        "speed, recorded_at) VALUES ('a', 1, 1, 0, 1, '2025-03-07 09:00:00'), "
        "('b', 1.5, 1, 0, 1, '2025-03-07 09:00:00')");
    EXPECT_EQ(answer("get_device_table_rows"),
              "ERR:Invalid column type Real at index: 2, name: incremental");
    // After poisoning, the list, catalogue and clear commands all answer the same poisoned-lock
    // error.
    db->poison();
    for (const char* cmd : {"get_device_table_rows", "list_sample_devices", "clear_all_devices"})
        EXPECT_EQ(answer(cmd), "ERR:poisoned lock: another task failed inside") << cmd;
}

// Pins the RSSI values derived from device ids, including the value for an empty id.
TEST(DemoRssi, ReferenceValues) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"demo-device-01", -68},
        {"demo-device-02", -50},
        {"demo-device-03", -59},
        {"demo-device-10", -70},
        {"", -45},
    };
    for (const auto& [id, rssi] : cases) EXPECT_EQ(demo_rssi_for_device(id), rssi) << id;
}

TEST_F(DeviceTable, DemoTableCarriesRssiAndClearEmptiesTheDataset) {
    // Keeps the time zone at UTC while the guard lives, so the generated demo rows match the
    // pinned numbers.
    TzGuard tz("UTC");
    ASSERT_TRUE(call("demo_ensure_dataset"));
    auto table = call("demo_get_device_table_rows");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 10u);
    const Json& first = (*table)[0];
    std::vector<std::string> keys;
    // The expected key list is not alphabetical, so this check relies on Json keeping insertion
    // order: demo rows have the live fields in the same order, followed by rssi.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "incremental", "todayCount",
                                              "updatedAt", "synced", "speed", "rssi"}));
    EXPECT_EQ(first["id"], "demo-device-01");
    EXPECT_EQ(first["name"], "演示设备 #01");
    EXPECT_EQ(first["rssi"], -68);
    EXPECT_EQ(first["incremental"], 57);
    EXPECT_EQ(first["todayCount"], 54904);
    EXPECT_EQ((*table)[9]["rssi"], -70);

    auto catalogue = call("demo_list_sample_devices");
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->size(), 10u);
    // "2770" is the number of demo sample rows deleted; the profile rows survive, so the ten
    // profiles remain while the catalogue is empty.
    EXPECT_EQ(answer("demo_clear_all_devices"), "2770");
    EXPECT_EQ(answer("demo_list_sample_devices"), "[]");
    EXPECT_EQ(demo_query("SELECT COUNT(*) FROM demo_device_profiles")[0][0], "10");
}

}  // namespace
}  // namespace corvalt::db::test
