/*
 * Tests the sample intake command append_device_samples and the factory reset command over the
 * live and demo databases held by StorageFixture. Batches are built with the fixture's sample and
 * append helpers or as raw JSON, and the results are read back from tallo_device_samples directly.
 * The intake tests pin an all-or-nothing rule: a batch with any unreadable argument, a bad time
 * text or a failing insert leaves the table with zero rows. The reset tests check that both
 * databases are emptied while the live schema is recreated, and what a failure at each stage
 * leaves behind.
 */
#include "fixture.h"

namespace corvalt::db::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Intake : StorageFixture {
    // COUNT(*) comes back as text, so callers compare against "0" and "1".
    std::string count() { return live("SELECT COUNT(*) FROM tallo_device_samples")[0][0]; }
};

TEST_F(Intake, ValuesAreClampedAndStoredInListOrder) {
    // Negative incremental, today count and speed are clamped to 0 (-5→0, -1→0, -2.5→0.0) and
    // positive values are kept; the id " b " is stored with its spaces, unlike hidden-list ids.
    append({sample("a", -5, -1, "2025-03-07 09:00:00", -2.5, true),
            sample("a", 3, 40, "2025-03-07 09:01:00", 0, false),
            sample(" b ", 7, 47, "2025-03-07 09:01:00", 12.75, true)});
    // typeof(speed) confirms that clamped and whole-number speeds are stored as real values.
    EXPECT_EQ(live("SELECT device_id, incremental, today_count, synced, speed, typeof(speed), "
                   "recorded_at FROM tallo_device_samples ORDER BY sample_id"),
              (Rows{{"a", "0", "0", "1", "0.0", "real", "2025-03-07 09:00:00"},
                    {"a", "3", "40", "0", "0.0", "real", "2025-03-07 09:01:00"},
                    {" b ", "7", "47", "1", "12.75", "real", "2025-03-07 09:01:00"}}));
}

TEST_F(Intake, ArrayFormOfARowAndIntegerSpeedAreAccepted) {
    // A row may also be a six-element array in the order device id, incremental, today count,
    // synced, speed, recorded time; the integer speed 3 is stored as 3.0.
    auto r = call("append_device_samples",
                  R"({"samples":[["d", 1, 2, true, 3, "2025-03-07 09:00:00"]]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(live("SELECT device_id, incremental, today_count, synced, speed FROM "
                   "tallo_device_samples"),
              (Rows{{"d", "1", "2", "1", "3.0"}}));
}

TEST_F(Intake, EmptyListTouchesNothing) {
    db->poison();  // would fail if the lock were taken
    // An empty list answers null without taking the lock, which the poison above would otherwise
    // turn into an error.
    EXPECT_EQ(answer("append_device_samples", R"({"samples":[]})"), "null");
}

// name labels a case for SCOPED_TRACE; args is left empty here because the argument text is the
// first member of each pair.
struct BadArgs {
    const char* name;
    const char* args;
    const char* error;
};

TEST_F(Intake, UnreadableArgumentsStoreNothing) {
    const std::string good = sample("a", 1, 1, "2025-03-07 09:00:00");
    const std::string p = "invalid args `samples` for command `append_device_samples`: ";
    // Integer fields reject reals and values past the i64 maximum (9223372036854775808 is 2^63,
    // one above it), and array rows must have exactly six elements.
    const std::vector<std::pair<std::string, BadArgs>> cases = {
        {"{}",
         {"no samples key", "", "command append_device_samples missing required key samples"}},
        {R"({"samples":{}})", {"not an array", "", "invalid type: map, expected a sequence"}},
        {"{\"samples\":[" + good +
             R"(,{"deviceId":"a","incremental":2.5,"todayCount":1,"synced":true,"speed":1,"recordedAt":"2025-03-07 09:00:00"}]})",
         {"real increment in the second row", "",
          "invalid type: floating point `2.5`, expected i64"}},
        {"{\"samples\":[" + good +
             R"(,{"deviceId":"a","incremental":1,"todayCount":1,"synced":true,"speed":1},)" + good +
             "]}",
         {"second of three rows lacks recordedAt", "", "missing field `recordedAt`"}},
        {R"({"samples":[{"deviceId":"a","incremental":1,"todayCount":1,"synced":"yes","speed":1,"recordedAt":"x"}]})",
         {"string for synced", "", "invalid type: string \"yes\", expected a boolean"}},
        {R"({"samples":[{"deviceId":null,"incremental":1,"todayCount":1,"synced":true,"speed":1,"recordedAt":"x"}]})",
         {"null device id", "", "invalid type: null, expected a string"}},
        {R"({"samples":[{"deviceId":"a","incremental":9223372036854775808,"todayCount":1,"synced":true,"speed":1,"recordedAt":"x"}]})",
         {"increment beyond i64", "",
          "invalid value: integer `9223372036854775808`, expected i64"}},
        {R"({"samples":[["a",1,1,true,1]]})",
         {"short array row", "",
          "invalid length 5, expected struct DeviceSampleRow with 6 elements"}},
        {R"({"samples":[["a",1,1,true,1,"2025-03-07 09:00:00",7]]})",
         {"long array row", "", "invalid length 7, expected fewer elements in array"}},
        {R"({"samples":["a"]})",
         {"row of another type", "",
          "invalid type: string \"a\", expected struct DeviceSampleRow"}},
    };
    for (const auto& [args, c] : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("append_device_samples", args);
        ASSERT_FALSE(r);
        const std::string expected =
            std::string(c.error).rfind("command ", 0) == 0 ? std::string(c.error) : p + c.error;
        EXPECT_EQ(r.error(), expected);
        // After every failure the table is still empty, even when valid rows come before the bad
        // one.
        EXPECT_EQ(count(), "0");
    }
}

TEST_F(Intake, RowWhoseTimeIsNotALocalTimeTextRefusesTheBatch) {
    // The rejected times are: empty, a T separator, a one-digit hour, an impossible date (February
    // 30) and a trailing zone letter.
    for (const char* bad : {"", "2025-03-07T09:00:00", "2025-03-07 9:00:00", "2025-02-30 09:00:00",
                            "2025-03-07 09:00:00Z"}) {
        SCOPED_TRACE(bad);
        auto r = call("append_device_samples", "{\"samples\":[" +
                                                   sample("a", 1, 1, "2025-03-07 09:00:00") + "," +
                                                   sample("b", 1, 1, bad) + "]}");
        ASSERT_FALSE(r);
        // The expected fragment carries the row number 2, matching the bad row's place after the
        // valid first row.
        EXPECT_NE(r.error().find("第 2 条样本的 recordedAt"), std::string::npos) << r.error();
        EXPECT_EQ(count(), "0");
    }
}

TEST_F(Intake, FailedInsertRollsBackTheWholeList) {
    // A trigger refuses the second row, as a database fault would.
    live_exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON tallo_device_samples WHEN NEW.device_id = "
        "'bad' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    // The first row inserts fine, the trigger aborts the second, and the trigger's message is
    // passed up unchanged.
    auto r =
        call("append_device_samples", "{\"samples\":[" + sample("a", 1, 1, "2025-03-07 09:00:00") +
                                          "," + sample("bad", 1, 1, "2025-03-07 09:00:00") + "]}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused by test");
    // The first row was rolled back along with the second.
    EXPECT_EQ(count(), "0");
    // The connection is not left inside a transaction.
    append({sample("a", 1, 1, "2025-03-07 09:00:00")});
    EXPECT_EQ(count(), "1");
}

TEST_F(Intake, PoisonedLockStoresNothing) {
    db->poison();
    // Unlike the empty list, a non-empty batch needs the lock, so it reports the poisoned lock.
    EXPECT_EQ(answer("append_device_samples",
                     "{\"samples\":[" + sample("a", 1, 1, "2025-03-07 09:00:00") + "]}"),
              "ERR:poisoned lock: another task failed inside");
}

struct Reset : StorageFixture {};

// Every live table, a legacy tallo_devices table and a demo row are seeded, then the reset must
// clear them all.
TEST_F(Reset, EmptiesBothDatabasesAndKeepsTheSchema) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00")});
    ASSERT_TRUE(persist_device_display_name(*db, "a", "Kitchen"));
    EXPECT_EQ(answer("hide_device_from_list", R"({"deviceId":"a"})"), "null");
    // The legacy table must be dropped and not recreated, as the schema list below confirms.
    live_exec("CREATE TABLE tallo_devices (x)");
    demo_exec(
        "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) "
        "VALUES ('d', 1, 1, '2025-03-07 09:00:00')");

    EXPECT_EQ(answer("factory_reset_application"), "null");
    EXPECT_EQ(answer("get_device_table_rows"), "[]");
    EXPECT_EQ(answer("list_sample_devices"), "[]");
    EXPECT_EQ(answer("list_hidden_device_ids"), "[]");
    EXPECT_EQ(lookup_device_name(*db, "a"), std::nullopt);
    // Only the three current tables and the two sample indexes remain after the live schema is
    // recreated.
    EXPECT_EQ(live("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT "
                   "LIKE 'sqlite_%' ORDER BY name"),
              (Rows{{"idx_tallo_samples_dev_time"},
                    {"idx_tallo_samples_recorded"},
                    {"tallo_device_list_hidden"},
                    {"tallo_device_profiles"},
                    {"tallo_device_samples"}}));
    EXPECT_EQ(demo_query("SELECT COUNT(*) FROM demo_device_samples")[0][0], "0");
    EXPECT_EQ(answer("demo_list_sample_devices"), "[]");
}

TEST_F(Reset, FailureLeavesTheLiveDatabaseAsItWas) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00")});
    // A view named like the legacy table cannot be dropped as a table, so the batch fails at
    // its last statement, after the samples table was dropped.
    live_exec("CREATE VIEW tallo_devices AS SELECT 1");
    auto r = call("factory_reset_application");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "use DROP VIEW to delete view tallo_devices");
    // The sample row survives, so the drops that ran before the failing statement were rolled back
    // with it.
    EXPECT_EQ(live("SELECT COUNT(*) FROM tallo_device_samples")[0][0], "1");
}

// The live reset runs and commits before the demo lock is taken, so the demo error arrives after
// the live rows are already gone.
TEST_F(Reset, PoisonedDemoLockAfterLiveReset) {
    append({sample("a", 1, 1, "2025-03-07 09:00:00")});
    demo->poison();
    EXPECT_EQ(answer("factory_reset_application"), "ERR:poisoned lock: another task failed inside");
    EXPECT_EQ(live("SELECT COUNT(*) FROM tallo_device_samples")[0][0], "0");
}

// With the data directory unresolved, both databases open in memory, and the reset must rebuild
// them in memory rather than in a file.
TEST(ResetInMemory, InMemoryDatabasesStayInMemory) {
    platform::AppDirs dirs;
    dirs.data = tl::unexpected(std::string("no home"));
    auto db = open_live_db(dirs);
    auto demo = open_demo_db(dirs);
    {
        auto conn = db->lock();
        exec(**conn,
             "INSERT INTO tallo_device_samples (device_id, incremental, today_count, "
             "recorded_at) VALUES ('a', 1, 1, '2025-03-07 09:00:00')");
    }
    ASSERT_TRUE(factory_reset_application(*db, *demo));
    auto conn = db->lock();
    EXPECT_EQ(query(**conn, "SELECT COUNT(*) FROM tallo_device_samples")[0][0], "0");
    // The third column of database_list is the file name, and an empty name means the main
    // database is in memory.
    EXPECT_EQ(query(**conn, "PRAGMA database_list")[0][2], "");
}

}  // namespace
}  // namespace corvalt::db::test
