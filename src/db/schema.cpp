/*
 * Creates and upgrades the live and demo SQLite schemas and opens their databases. init_schema and
 * demo_init_schema follow the same order: recover a table left by an interrupted rebuild, create
 * any missing tables and indexes, then rebuild the samples table inside a savepoint if it still
 * has a name or an rssi column; the live path ends by clamping negative counters and speeds to
 * zero. open_live_db falls back to an in-memory database when the file cannot be opened or its
 * schema set up, and exits the process if that fails too; open_demo_db does the same through
 * open_demo_in_memory. The helpers take table names as parameters so the live and demo tables
 * share one path.
 */
#include "db/schema.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/diag.h"

namespace corvalt::db {
namespace {

// The batch also drops tallo_devices, so that table never outlasts init_schema.
const std::string kLiveTables =
    "CREATE TABLE IF NOT EXISTS tallo_device_profiles ( device_id TEXT PRIMARY KEY, name TEXT "
    "NOT NULL, updated_at TEXT NOT NULL );"
    "CREATE TABLE IF NOT EXISTS tallo_device_samples ( sample_id INTEGER PRIMARY KEY "
    "AUTOINCREMENT, device_id TEXT NOT NULL, incremental INTEGER NOT NULL, today_count INTEGER "
    "NOT NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, recorded_at "
    "TEXT NOT NULL );"
    "CREATE TABLE IF NOT EXISTS tallo_device_list_hidden ( device_id TEXT PRIMARY KEY, "
    "hidden_at TEXT NOT NULL );"
    "DROP TABLE IF EXISTS tallo_devices;";

const std::string kLiveIndexes =
    "CREATE INDEX IF NOT EXISTS idx_tallo_samples_recorded ON tallo_device_samples(recorded_at);"
    "CREATE INDEX IF NOT EXISTS idx_tallo_samples_dev_time ON tallo_device_samples(device_id, "
    "recorded_at);";

// The WHERE limits the update to rows with a negative value; a row with incremental -3,
// today_count 5 and speed 1.2 becomes 0, 5 and 1.2, the same floors append_device_samples applies
// on intake.
const std::string kLiveClamp =
    "UPDATE tallo_device_samples SET incremental = MAX(incremental, 0), today_count = "
    "MAX(today_count, 0), speed = MAX(speed, 0.0) WHERE incremental < 0 OR today_count < 0 OR "
    "speed < 0;";

const std::string kDemoTables =
    "CREATE TABLE IF NOT EXISTS demo_device_profiles ( device_id TEXT PRIMARY KEY, name TEXT "
    "NOT NULL, updated_at TEXT NOT NULL );"
    "CREATE TABLE IF NOT EXISTS demo_device_samples ( sample_id INTEGER PRIMARY KEY "
    "AUTOINCREMENT, device_id TEXT NOT NULL, incremental INTEGER NOT NULL, today_count INTEGER "
    "NOT NULL, synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, recorded_at "
    "TEXT NOT NULL );";

const std::string kDemoIndexes =
    "CREATE INDEX IF NOT EXISTS idx_demo_samples_recorded ON demo_device_samples(recorded_at);"
    "CREATE INDEX IF NOT EXISTS idx_demo_samples_dev_time ON demo_device_samples(device_id, "
    "recorded_at);";

// An older build rebuilt the samples table in separate auto-committed steps: create
// {table}_new, copy, drop {table}, rename. A crash between them leaves {table}_new behind.
// Before the drop the old table still holds every row, so the copy is discarded; after it
// the copy is the only one and becomes the table again.
Status recover_interrupted_rebuild(Connection& conn, const std::string& samples) {
    const std::string leftover = samples + "_new";
    // No leftover table is the usual case and returns before any savepoint is opened.
    auto has_leftover = table_exists(conn, leftover);
    if (!has_leftover) return fail(has_leftover.error());
    if (!*has_leftover) return {};
    auto has_table = table_exists(conn, samples);
    if (!has_table) return fail(has_table.error());
    auto sp = Savepoint::begin(conn, "recover_samples");
    if (!sp) return fail(sp.error());
    Status r = *has_table
                   ? conn.exec(fmt::format("DROP TABLE {}", leftover))
                   : conn.exec(fmt::format("ALTER TABLE {} RENAME TO {}", leftover, samples));
    if (!r) return r;
    diag::warn("{}: recovered from an interrupted table rebuild", samples);
    return sp->release();
}

// Steps 2 to 7 of a rebuild (the caller holds the savepoint).
Status rebuild_samples_table(Connection& conn, const std::string& samples,
                             const std::string& index_batch) {
    // The new table lists only the current columns, and the copy names them explicitly, so a name
    // or rssi column is left behind while sample_id values are kept. Dropping the old table drops
    // its indexes too, which is why the index batch runs again as the last step.
    const std::string fresh = samples + "_new";
    const std::string steps[] = {
        fmt::format("CREATE TABLE {} ( sample_id INTEGER PRIMARY KEY AUTOINCREMENT, device_id "
                    "TEXT NOT NULL, incremental INTEGER NOT NULL, today_count INTEGER NOT NULL, "
                    "synced INTEGER NOT NULL DEFAULT 0, speed REAL NOT NULL DEFAULT 0, "
                    "recorded_at TEXT NOT NULL )",
                    fresh),
        fmt::format("INSERT INTO {} (sample_id, device_id, incremental, today_count, synced, "
                    "speed, recorded_at) SELECT sample_id, device_id, incremental, today_count, "
                    "synced, speed, recorded_at FROM {}",
                    fresh, samples),
        fmt::format("DROP TABLE {}", samples),
        fmt::format("ALTER TABLE {} RENAME TO {}", fresh, samples),
        index_batch,
    };
    for (const auto& sql : steps)
        if (auto r = conn.exec(sql); !r) return r;
    return {};
}

// Writes the message to stderr, flushes it, and ends the process with a failure status; it is
// reached only when an in-memory database cannot be opened or set up.
[[noreturn]] void fatal(const char* what, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.c_str());
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
}

// Steps 1 to 3 of the opening: the directory, its creation and the file.
Result<Connection> open_file(const platform::AppDirs& dirs, const char* file_name) {
    // dirs.data carries its own error when the data folder is unknown; an existing folder passes
    // create_directories without error.
    if (!dirs.data) return fail(dirs.data.error());
    std::error_code ec;
    std::filesystem::create_directories(*dirs.data, ec);
    if (ec) return fail(fmt::format("{}: {}", ec.message(), dirs.data->string()));
    return Connection::open((*dirs.data / file_name).string());
}

}  // namespace

Result<bool> table_has_column(Connection& conn, const std::string& table,
                              const std::string& column) {
    // table_info returns one row per column with the column name at index 1; a table that does not
    // exist returns no rows and so gives false.
    auto stmt = Statement::prepare(conn, fmt::format("PRAGMA table_info({})", table));
    if (!stmt) return fail(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        auto name = stmt->text(1);
        if (!name) return fail(name.error());
        if (*name == column) return true;
    }
}

Result<bool> table_exists(Connection& conn, const std::string& table) {
    auto stmt =
        Statement::prepare(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, table); !b) return fail(b.error());
    // A row means the table exists; step's true or false result is returned as the answer.
    return stmt->step();
}

Status rebuild_samples_table_moving_names(Connection& conn, const std::string& samples,
                                          const std::string& profiles,
                                          const std::string& index_batch) {
    auto has = table_has_column(conn, samples, "name");
    if (!has) return fail(has.error());
    // Without a name column the table is already in its current form and nothing runs.
    if (!*has) return {};
    auto sp = Savepoint::begin(conn, "rebuild_samples");
    if (!sp) return fail(sp.error());
    // One profile per device: MAX(name) picks the greatest text, so names "x" and "y" for device A
    // give "y", and OR IGNORE leaves an existing profile for A unchanged. updated_at is SQLite's
    // local time text for now.
    if (auto r = conn.exec(fmt::format(
            "INSERT OR IGNORE INTO {} (device_id, name, updated_at) SELECT device_id, MAX(name), "
            "datetime('now', 'localtime') FROM {} GROUP BY device_id",
            profiles, samples));
        !r)
        return r;
    if (auto r = rebuild_samples_table(conn, samples, index_batch); !r) return r;
    return sp->release();
}

Status rebuild_samples_table_dropping_rssi(Connection& conn, const std::string& samples,
                                           const std::string& index_batch) {
    auto has = table_has_column(conn, samples, "rssi");
    if (!has) return fail(has.error());
    if (!*has) return {};
    auto sp = Savepoint::begin(conn, "rebuild_samples");
    if (!sp) return fail(sp.error());
    if (auto r = rebuild_samples_table(conn, samples, index_batch); !r) return r;
    return sp->release();
}

Status init_schema(Connection& conn) {
    // Recovery must come before the CREATE below: if only the copy survived, creating the samples
    // table first would make an empty one, and recovery would then drop the copy holding every
    // row.
    if (auto r = recover_interrupted_rebuild(conn, "tallo_device_samples"); !r) return r;
    if (auto r = conn.exec(kLiveTables); !r) return r;
    if (auto r = conn.exec(kLiveIndexes); !r) return r;
    if (auto r = rebuild_samples_table_moving_names(conn, "tallo_device_samples",
                                                    "tallo_device_profiles", kLiveIndexes);
        !r)
        return r;
    if (auto r = rebuild_samples_table_dropping_rssi(conn, "tallo_device_samples", kLiveIndexes);
        !r)
        return r;
    // The clamp runs last, so rows carried through a rebuild are clamped too.
    return conn.exec(kLiveClamp);
}

Status demo_init_schema(Connection& conn) {
    if (auto r = recover_interrupted_rebuild(conn, "demo_device_samples"); !r) return r;
    if (auto r = conn.exec(kDemoTables); !r) return r;
    if (auto r = conn.exec(kDemoIndexes); !r) return r;
    if (auto r = rebuild_samples_table_moving_names(conn, "demo_device_samples",
                                                    "demo_device_profiles", kDemoIndexes);
        !r)
        return r;
    return rebuild_samples_table_dropping_rssi(conn, "demo_device_samples", kDemoIndexes);
}

Status demo_reset_schema(Connection& conn) {
    // factory_reset_application calls this inside its own transaction, so the drops and the
    // recreation commit together.
    if (auto r = conn.exec(
            "DROP TABLE IF EXISTS demo_device_samples; DROP TABLE IF EXISTS demo_device_profiles;");
        !r)
        return r;
    return demo_init_schema(conn);
}

std::shared_ptr<DbState> open_live_db(const platform::AppDirs& dirs) {
    // The lambda is invoked at once, so a failure to open the file and a failure to set up its
    // schema both reach the same fallback below.
    auto attempt = [&]() -> Result<Connection> {
        auto conn = open_file(dirs, kLiveFileName);
        if (!conn) return conn;
        if (auto r = init_schema(*conn); !r) return fail(r.error());
        return conn;
    }();
    if (attempt) return std::make_shared<DbState>(std::move(*attempt));

    diag::warn("SQLite 磁盘库不可用（{}），改用内存数据库（进程退出后不保留）。", attempt.error());
    auto memory = Connection::open(":memory:");
    // When even the in-memory database fails, fatal exits the process and this function does not
    // return.
    if (!memory) fatal("sqlite open in-memory", memory.error());
    if (auto r = init_schema(*memory); !r) fatal("sqlite schema", r.error());
    return std::make_shared<DbState>(std::move(*memory));
}

std::shared_ptr<DemoDbState> open_demo_in_memory() {
    auto memory = Connection::open(":memory:");
    if (!memory) fatal("demo sqlite in-memory open", memory.error());
    if (auto r = demo_init_schema(*memory); !r) fatal("demo sqlite schema init", r.error());
    return std::make_shared<DemoDbState>(std::move(*memory));
}

std::shared_ptr<DemoDbState> open_demo_db(const platform::AppDirs& dirs) {
    // Opening the file and setting up its schema fall back separately, each with its own warning;
    // on a schema failure the file connection is discarded.
    auto conn = open_file(dirs, kDemoFileName);
    if (!conn) {
        diag::warn("演示库磁盘不可用（{}），使用内存演示库（进程结束后丢失）。", conn.error());
        return open_demo_in_memory();
    }
    if (auto r = demo_init_schema(*conn); !r) {
        diag::warn("演示库 Schema 写入失败（{}），退回内存演示库。", r.error());
        return open_demo_in_memory();
    }
    return std::make_shared<DemoDbState>(std::move(*conn));
}

}  // namespace corvalt::db
