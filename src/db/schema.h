// The two databases: where they lie, how they are opened with their in-memory fallbacks,
// and the schema runs that bring a file of any earlier layout to the current one.
// A table rebuild of the migrations is atomic and a rebuild interrupted by an older
// version is finished or undone on the next open, so no sample is lost on the way.
#pragma once

#include <memory>
#include <string>

#include "db/sqlite.h"
#include "core/guarded.h"
#include "platform/dirs.h"

namespace corvalt::db {

// The live database (collector.db) behind its lock.
struct DbState : Guarded<Connection> {
    using Guarded<Connection>::Guarded;
};
// The demo database (demo-collector.db) behind a lock of its own.
struct DemoDbState : Guarded<Connection> {
    using Guarded<Connection>::Guarded;
};

inline constexpr const char* kLiveFileName = "collector.db";
inline constexpr const char* kDemoFileName = "demo-collector.db";

// Never fail: fall back to an in-memory database with a diagnostic warning; only a failing
// fallback ends the process (message on stderr, exit status 1).
std::shared_ptr<DbState> open_live_db(const platform::AppDirs& dirs);
std::shared_ptr<DemoDbState> open_demo_db(const platform::AppDirs& dirs);
std::shared_ptr<DemoDbState> open_demo_in_memory();

Status init_schema(Connection& conn);
Status demo_init_schema(Connection& conn);
Status demo_reset_schema(Connection& conn);

// Only the fixed table names of this module are ever passed.
Result<bool> table_has_column(Connection& conn, const std::string& table,
                              const std::string& column);
Result<bool> table_exists(Connection& conn, const std::string& table);

Status rebuild_samples_table_moving_names(Connection& conn, const std::string& samples,
                                          const std::string& profiles,
                                          const std::string& index_batch);
Status rebuild_samples_table_dropping_rssi(Connection& conn, const std::string& samples,
                                           const std::string& index_batch);

}  // namespace corvalt::db
