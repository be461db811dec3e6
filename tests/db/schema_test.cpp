/*
 * Tests how the live and demo databases are opened from a data directory: fresh creation,
 * migration of legacy layouts, recovery from half-finished rebuilds, and the fallback to in-memory
 * databases with a warning captured by DiagCapture. Files are prepared with make_file before
 * opening and inspected afterwards through a separate Connection, so the checks see what actually
 * reached disk. names_of and columns_of read sqlite_master and table_info, and dirs_at points
 * AppDirs at a temporary directory. Warning texts are compared exactly or by prefix, as the code
 * emits them.
 */
#include "fixture.h"

namespace corvalt::db::test {
namespace {

// The legacy live layout has per-row name and rssi columns, an existing profile for dev-c and an
// obsolete tallo_devices table; the gaps in the ids (3, 7, 8, 12) show that ids are kept rather
// than renumbered.
constexpr const char* kLegacySamples =
    "CREATE TABLE tallo_device_samples (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, device_id "
    "TEXT NOT NULL, name TEXT, rssi INTEGER, incremental INTEGER NOT NULL, today_count INTEGER "
    "NOT NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, recorded_at "
    "TEXT NOT NULL);"
    "CREATE TABLE tallo_device_profiles (device_id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "INSERT INTO tallo_device_profiles VALUES ('dev-c', 'Keep', '2024-01-01 00:00:00');"
    "INSERT INTO tallo_device_samples VALUES "
    "(3, 'dev-a', 'Alpha', -60, 5, 10, 1, 1.5, '2024-03-01 10:00:00'),"
    "(7, 'dev-a', 'Beta', -61, 6, 16, 0, 2.5, '2024-03-01 10:01:00'),"
    "(8, 'dev-b', NULL, -70, 7, 7, 1, 0.5, '2024-03-01 10:02:00'),"
    "(12, 'dev-c', 'Other', -50, 8, 8, 1, 3.0, '2024-03-01 10:03:00');"
    "CREATE TABLE tallo_devices (device_id TEXT);"
    "INSERT INTO tallo_devices VALUES ('old');";

// These are the same rows after migration, with name and rssi gone; speed reads "3.0" because it
// stays a real value.
const std::vector<std::vector<std::string>> kLegacyRowsAfter = {
    {"3", "dev-a", "5", "10", "1", "1.5", "2024-03-01 10:00:00"},
    {"7", "dev-a", "6", "16", "0", "2.5", "2024-03-01 10:01:00"},
    {"8", "dev-b", "7", "7", "1", "0.5", "2024-03-01 10:02:00"},
    {"12", "dev-c", "8", "8", "1", "3.0", "2024-03-01 10:03:00"},
};

// The connection closes when conn leaves scope, so the file is complete before the code under test
// opens it; ASSERT_TRUE here returns only from this helper.
void make_file(const fs::path& file, const std::string& sql) {
    auto conn = Connection::open(file.string());
    ASSERT_TRUE(conn);
    exec(*conn, sql);
}

// type is spliced into the SQL text, which holds for the fixed 'table' and 'index' used here;
// SQLite's internal sqlite_ objects are excluded and results are sorted by name.
std::vector<std::string> names_of(Connection& c, const std::string& type) {
    std::vector<std::string> out;
    for (auto& row : query(c, "SELECT name FROM sqlite_master WHERE type = '" + type +
                                  "' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        out.push_back(row[0]);
    return out;
}

std::vector<std::string> columns_of(Connection& c, const std::string& table) {
    std::vector<std::string> out;
    // Column 1 of each table_info row is the column name, listed in declaration order.
    for (auto& row : query(c, "PRAGMA table_info(" + table + ")")) out.push_back(row[1]);
    return out;
}

// This is the column order both databases must have after creation or migration.
const std::vector<std::string> kCurrentColumns = {
    "sample_id", "device_id", "incremental", "today_count", "synced", "speed", "recorded_at"};

TEST(Schema, FreshDirectoryGetsBothFilesWithFullSchemaAndNoRows) {
    TempDir tmp;
    const fs::path data = tmp.path() / "a" / "b";
    DiagCapture diag;
    // The parent directories a/b do not exist beforehand; together with the empty warning list,
    // the file checks below show both databases opened on disk.
    auto db = open_live_db(dirs_at(data));
    auto demo = open_demo_db(dirs_at(data));
    EXPECT_TRUE(diag.warnings().empty());
    ASSERT_TRUE(fs::exists(data / "collector.db"));
    ASSERT_TRUE(fs::exists(data / "demo-collector.db"));

    auto file = Connection::open((data / "collector.db").string());
    ASSERT_TRUE(file);
    EXPECT_EQ(names_of(*file, "table"),
              (std::vector<std::string>{"tallo_device_list_hidden", "tallo_device_profiles",
                                        "tallo_device_samples"}));
    EXPECT_EQ(names_of(*file, "index"), (std::vector<std::string>{"idx_tallo_samples_dev_time",
                                                                  "idx_tallo_samples_recorded"}));
    EXPECT_EQ(columns_of(*file, "tallo_device_samples"), kCurrentColumns);
    EXPECT_EQ(query(*file, "SELECT COUNT(*) FROM tallo_device_samples")[0][0], "0");

    auto demo_file = Connection::open((data / "demo-collector.db").string());
    ASSERT_TRUE(demo_file);
    EXPECT_EQ(names_of(*demo_file, "table"),
              (std::vector<std::string>{"demo_device_profiles", "demo_device_samples"}));
    EXPECT_EQ(names_of(*demo_file, "index"),
              (std::vector<std::string>{"idx_demo_samples_dev_time", "idx_demo_samples_recorded"}));
}

TEST(Schema, LegacyFileKeepsEverySampleAndMovesNames) {
    TempDir tmp;
    // The file holds the legacy layout before the first open.
    make_file(tmp.path() / "collector.db", kLegacySamples);
    DiagCapture diag;
    auto db = open_live_db(dirs_at(tmp.path()));
    EXPECT_TRUE(diag.warnings().empty());

    auto file = Connection::open((tmp.path() / "collector.db").string());
    ASSERT_TRUE(file);
    // name and rssi are removed from the samples table.
    EXPECT_EQ(columns_of(*file, "tallo_device_samples"), kCurrentColumns);
    EXPECT_EQ(query(*file,
                    "SELECT sample_id, device_id, incremental, today_count, synced, speed, "
                    "recorded_at FROM tallo_device_samples ORDER BY sample_id"),
              kLegacyRowsAfter);
    // Greatest legacy name; a NULL-only device gets none; an existing profile stays.
    EXPECT_EQ(query(*file, "SELECT device_id, name FROM tallo_device_profiles ORDER BY device_id"),
              (std::vector<std::vector<std::string>>{{"dev-a", "Beta"}, {"dev-c", "Keep"}}));
    EXPECT_EQ(names_of(*file, "table"),
              (std::vector<std::string>{"tallo_device_list_hidden", "tallo_device_profiles",
                                        "tallo_device_samples"}));
    EXPECT_EQ(names_of(*file, "index"), (std::vector<std::string>{"idx_tallo_samples_dev_time",
                                                                  "idx_tallo_samples_recorded"}));
    // New rows continue after the highest kept id.
    {
        auto conn = db->lock();
        exec(**conn,
             "INSERT INTO tallo_device_samples (device_id, incremental, today_count, "
             "recorded_at) VALUES ('x', 1, 1, '2024-03-02 00:00:00')");
        // AUTOINCREMENT continues from 12, the highest copied id, so the new row gets 13 rather
        // than 5.
        EXPECT_EQ(query(**conn, "SELECT MAX(sample_id) FROM tallo_device_samples")[0][0], "13");
    }
}

TEST(Schema, LegacyDemoFileLosesRssiAndKeepsRows) {
    TempDir tmp;
    // Here rssi is the last column; after opening, the current columns remain and rows 5 and 9
    // keep their ids.
    make_file(tmp.path() / "demo-collector.db",
              "CREATE TABLE demo_device_samples (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "device_id TEXT NOT NULL, incremental INTEGER NOT NULL, today_count INTEGER NOT "
              "NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, "
              "recorded_at TEXT NOT NULL, rssi INTEGER);"
              "INSERT INTO demo_device_samples VALUES (5, 'd', 1, 2, 1, 1.0, '2024-03-01 "
              "01:00:00', -40), (9, 'd', 3, 5, 1, 3.0, '2024-03-01 02:00:00', -41);");
    auto demo = open_demo_db(dirs_at(tmp.path()));
    auto conn = demo->lock();
    EXPECT_EQ(columns_of(**conn, "demo_device_samples"), kCurrentColumns);
    EXPECT_EQ(query(**conn, "SELECT sample_id, incremental FROM demo_device_samples"),
              (std::vector<std::vector<std::string>>{{"5", "1"}, {"9", "3"}}));
}

// An older build rebuilt the table in separate auto-committed steps; a crash could stop it
// after any of them.
struct Interrupted {
    // name labels the crash point for SCOPED_TRACE, and sql is the file contents up to that point.
    const char* name;
    const char* sql;
};

TEST(Schema, InterruptedRebuildRecoversOnNextOpen) {
    const std::string copy_new =
        "CREATE TABLE tallo_device_samples_new ( sample_id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "device_id TEXT NOT NULL, incremental INTEGER NOT NULL, today_count INTEGER NOT NULL, "
        "synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, recorded_at TEXT NOT "
        "NULL );";
    const std::string fill_new =
        "INSERT INTO tallo_device_samples_new SELECT sample_id, device_id, incremental, "
        "today_count, synced, speed, recorded_at FROM tallo_device_samples;";
    // Each state adds one step: both tables with the new one empty, then the new table filled,
    // then only the filled _new table left.
    const std::string after_create = std::string(kLegacySamples) + copy_new;
    const std::string after_copy = after_create + fill_new;
    const std::string after_drop = after_copy + "DROP TABLE tallo_device_samples;";
    const Interrupted cases[] = {
        {"after the new table was created", after_create.c_str()},
        {"after the rows were copied", after_copy.c_str()},
        {"after the old table was dropped", after_drop.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        make_file(tmp.path() / "collector.db", c.sql);
        DiagCapture diag;
        auto db = open_live_db(dirs_at(tmp.path()));
        // Other warnings may appear, but none may contain the fragment that marks falling back to
        // memory, because the file itself must be used.
        for (const auto& w : diag.warnings())
            EXPECT_EQ(w.find("内存"), std::string::npos) << "fell back to memory: " << w;

        auto file = Connection::open((tmp.path() / "collector.db").string());
        ASSERT_TRUE(file);
        // In every state, exactly the four original rows end up in tallo_device_samples with their
        // ids, so a repeated copy must not duplicate them.
        EXPECT_EQ(query(*file,
                        "SELECT sample_id, device_id, incremental, today_count, synced, speed, "
                        "recorded_at FROM tallo_device_samples ORDER BY sample_id"),
                  kLegacyRowsAfter);
        EXPECT_EQ(columns_of(*file, "tallo_device_samples"), kCurrentColumns);
        // The leftover tallo_device_samples_new table is gone in every state.
        EXPECT_EQ(names_of(*file, "table"),
                  (std::vector<std::string>{"tallo_device_list_hidden", "tallo_device_profiles",
                                            "tallo_device_samples"}));
        EXPECT_EQ(
            names_of(*file, "index"),
            (std::vector<std::string>{"idx_tallo_samples_dev_time", "idx_tallo_samples_recorded"}));
    }
}

TEST(Schema, FailedRebuildChangesNothingInTheFile) {
    TempDir tmp;
    // A NULL time cannot enter the current table: the copy step fails.
    make_file(tmp.path() / "collector.db",
              "CREATE TABLE tallo_device_samples (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "device_id TEXT NOT NULL, name TEXT, incremental INTEGER NOT NULL, today_count "
              "INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT "
              "0, recorded_at TEXT);"
              "INSERT INTO tallo_device_samples VALUES (1, 'a', 'Named', 1, 1, 0, 0, NULL);");
    DiagCapture diag;
    auto db = open_live_db(dirs_at(tmp.path()));
    // Exactly one warning is emitted, and it embeds SQLite's own error text inside the fixed
    // wording.
    ASSERT_EQ(diag.warnings().size(), 1u);
    EXPECT_EQ(
        diag.warnings()[0],
        "SQLite 磁盘库不可用（NOT NULL constraint failed: tallo_device_samples_new.recorded_at）"
        "，改用内存数据库（进程退出后不保留）。");

    auto file = Connection::open((tmp.path() / "collector.db").string());
    ASSERT_TRUE(file);
    // The old layout and its name column are intact, no profile was moved and no _new table
    // remains, so the whole rebuild rolled back.
    EXPECT_EQ(query(*file, "SELECT sample_id, name FROM tallo_device_samples"),
              (std::vector<std::vector<std::string>>{{"1", "Named"}}));
    EXPECT_EQ(query(*file, "SELECT COUNT(*) FROM tallo_device_profiles")[0][0], "0");
    EXPECT_EQ(query(*file,
                    "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                    "'tallo_device_samples_new'")[0][0],
              "0");
}

TEST(Schema, NegativeValuesAreClampedAtOpenAndOthersUntouched) {
    TempDir tmp;
    {
        auto db = open_live_db(dirs_at(tmp.path()));
        auto conn = db->lock();
        // The negative values are written after the first open, so only the clamp at the second
        // open can zero them.
        exec(**conn,
             "INSERT INTO tallo_device_samples (sample_id, device_id, incremental, today_count, "
             "synced, speed, recorded_at) VALUES (1, 'a', -3, -1, 1, -0.5, '2024-03-01 "
             "00:00:00'), (2, 'b', 4, 9, 0, 2.25, '2024-03-01 00:01:00')");
    }
    auto db = open_live_db(dirs_at(tmp.path()));
    auto conn = db->lock();
    // -3→0, -1→0 and -0.5→0.0 (still real), while the second row is unchanged.
    EXPECT_EQ(query(**conn,
                    "SELECT incremental, today_count, speed, typeof(speed) FROM "
                    "tallo_device_samples ORDER BY sample_id"),
              (std::vector<std::vector<std::string>>{{"0", "0", "0.0", "real"},
                                                     {"4", "9", "2.25", "real"}}));
}

TEST(Schema, LegacyColumnNamesAreMatchedExactly) {
    TempDir tmp;
    // Name and RSSI differ in case from the legacy columns, so they are not treated as legacy and
    // Name stays at index 2.
    make_file(tmp.path() / "collector.db",
              "CREATE TABLE tallo_device_samples (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "device_id TEXT NOT NULL, Name TEXT, RSSI INTEGER, incremental INTEGER NOT NULL, "
              "today_count INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT "
              "NULL DEFAULT 0, recorded_at TEXT NOT NULL);");
    auto db = open_live_db(dirs_at(tmp.path()));
    auto conn = db->lock();
    auto has_name = table_has_column(**conn, "tallo_device_samples", "name");
    ASSERT_TRUE(has_name);
    EXPECT_FALSE(*has_name);
    EXPECT_EQ(columns_of(**conn, "tallo_device_samples")[2], "Name");
    // A missing table reports false rather than an error.
    auto missing_table = table_has_column(**conn, "no_such_table", "name");
    ASSERT_TRUE(missing_table);
    EXPECT_FALSE(*missing_table);
}

TEST(Schema, FileThatIsNotADatabaseFallsBackToMemory) {
    TempDir tmp;
    const std::string junk = "this is not a database, just some text that is long enough....";
    // The text is long enough to fill a header, yet it is not a database.
    write_file(tmp.path() / "collector.db", junk + junk + junk);
    DiagCapture diag;
    auto db = open_live_db(dirs_at(tmp.path()));
    ASSERT_EQ(diag.warnings().size(), 1u);
    EXPECT_EQ(
        diag.warnings()[0],
        "SQLite 磁盘库不可用（file is not a database），改用内存数据库（进程退出后不保留）。");
    // The in-memory database works, and the file is left alone.
    auto conn = db->lock();
    exec(**conn,
         "INSERT INTO tallo_device_samples (device_id, incremental, today_count, "
         "recorded_at) VALUES ('a', 1, 1, '2024-03-01 00:00:00')");
    EXPECT_EQ(query(**conn, "PRAGMA database_list")[0][2], "");
    // The file is left byte for byte as it was.
    EXPECT_EQ(read_file(tmp.path() / "collector.db"), junk + junk + junk);
}

TEST(Schema, DirectoryThatCannotBeCreatedGivesTwoWarningsAndTwoMemoryDatabases) {
    TempDir tmp;
    // plain-file is a regular file, so the directory below it cannot be created.
    write_file(tmp.path() / "plain-file", "x");
    const fs::path data = tmp.path() / "plain-file" / "app";
    DiagCapture diag;
    auto db = open_live_db(dirs_at(data));
    auto demo = open_demo_db(dirs_at(data));
    auto warnings = diag.warnings();
    // Each open warns once, live first, and each warning's prefix identifies which database fell
    // back.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("SQLite 磁盘库不可用（", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("演示库磁盘不可用（", 0), 0u) << warnings[1];
    EXPECT_NE(warnings[1].find("使用内存演示库（进程结束后丢失）。"), std::string::npos);
    auto live = db->lock();
    // Both in-memory databases still received their schema.
    EXPECT_EQ(query(**live, "SELECT COUNT(*) FROM tallo_device_samples")[0][0], "0");
    auto demo_conn = demo->lock();
    EXPECT_EQ(query(**demo_conn, "SELECT COUNT(*) FROM demo_device_samples")[0][0], "0");
}

TEST(Schema, UnresolvedDataDirectoryFallsBackWithItsMessage) {
    platform::AppDirs dirs;
    dirs.data = tl::unexpected(std::string("could not resolve the home directory"));
    DiagCapture diag;
    auto db = open_live_db(dirs);
    ASSERT_EQ(diag.warnings().size(), 1u);
    // The directory error is placed into the warning verbatim.
    EXPECT_EQ(diag.warnings()[0],
              "SQLite 磁盘库不可用（could not resolve the home directory），"
              "改用内存数据库（进程退出后不保留）。");
}

TEST(Schema, DemoSchemaFailureFallsBackWithItsOwnWarning) {
    TempDir tmp;
    // A view squatting on the table's name makes the schema run fail on an open file.
    make_file(tmp.path() / "demo-collector.db",
              "CREATE VIEW demo_device_samples AS SELECT 1 AS x;");
    DiagCapture diag;
    auto demo = open_demo_db(dirs_at(tmp.path()));
    ASSERT_EQ(diag.warnings().size(), 1u);
    // This prefix differs from the disk-open warnings: a schema failure on a file that opened also
    // falls back to memory.
    EXPECT_EQ(diag.warnings()[0].rfind("演示库 Schema 写入失败（", 0), 0u) << diag.warnings()[0];
    auto conn = demo->lock();
    // The in-memory demo database has a working samples table.
    EXPECT_EQ(query(**conn, "SELECT COUNT(*) FROM demo_device_samples")[0][0], "0");
}

}  // namespace
}  // namespace corvalt::db::test
