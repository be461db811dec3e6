/*
 * Reads and writes the device display names in tallo_device_profiles and the device ids in
 * tallo_device_list_hidden. The functions taking DbState lock the connection themselves;
 * load_profiles and load_all_device_profiles work on a Connection whose lock the caller already
 * holds, which lets hydrate_registry_names call them inside its own lock. Failures from the lock,
 * prepare, bind, step or text reads are returned as errors, except in lookup_device_name, which
 * turns each of them into an empty result.
 */
#include "core/text.h"
#include "db/profiles.h"

#include <fmt/format.h>

#include "db/text.h"
#include "platform/local_time.h"

namespace corvalt::db {

// The table name is formatted into the SQL text because a bound parameter cannot name a table.
Result<ProfileMap> load_profiles(Connection& conn, std::string_view table) {
    auto stmt = Statement::prepare(conn, fmt::format("SELECT device_id, name FROM {}", table));
    if (!stmt) return fail(stmt.error());
    ProfileMap map;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // A false step means the rows are exhausted; an empty table yields an empty map.
        if (!*row) return map;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        auto name = stmt->text(1);
        if (!name) return fail(name.error());
        // emplace keeps the first name if an id repeated.
        map.emplace(std::move(*id), std::move(*name));
    }
}

Result<ProfileMap> load_all_device_profiles(Connection& conn) {
    return load_profiles(conn, "tallo_device_profiles");
}

Status persist_device_display_name(DbState& db, const std::string& device_id,
                                   const std::string& name) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    // The time is read before the statement is prepared, so both the insert and the conflict
    // update store this same value.
    const std::string now = now_local_string();
    auto stmt = Statement::prepare(
        **conn,
        "INSERT INTO tallo_device_profiles (device_id, name, updated_at) VALUES (?1, ?2, ?3) ON "
        "CONFLICT(device_id) DO UPDATE SET name = excluded.name, updated_at = "
        "excluded.updated_at");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, device_id); !r) return r;
    if (auto r = stmt->bind(2, name); !r) return r;
    if (auto r = stmt->bind(3, now); !r) return r;
    return stmt->run();
}

std::optional<std::string> lookup_device_name(DbState& db, const std::string& device_id) {
    auto conn = db.lock();
    if (!conn) return std::nullopt;
    auto stmt =
        Statement::prepare(**conn, "SELECT name FROM tallo_device_profiles WHERE device_id = ?1");
    // A bind failure gives the same empty result as an unknown id.
    if (!stmt || !stmt->bind(1, device_id)) return std::nullopt;
    auto row = stmt->step();
    // Only the first row is read; device_id is the table's primary key, so there is at most one.
    if (!row || !*row) return std::nullopt;
    auto name = stmt->text(0);
    if (!name) return std::nullopt;
    return std::move(*name);
}

Status hydrate_registry_names(
    DbState& db,
    const std::function<void(const std::string& id, const std::string& name)>& set_custom_name) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto profiles = load_all_device_profiles(**conn);
    if (!profiles) return fail(profiles.error());
    // The callback runs with the database lock still held.
    for (const auto& [id, name] : *profiles) set_custom_name(id, name);
    return {};
}

namespace {
constexpr const char* kEmptyId = "device id is empty";
}

Result<Json> hide_device_from_list(DbState& db, const std::string& device_id) {
    // An id of only spaces trims to empty and fails here, before the lock is taken.
    std::string id(trim_unicode_space(device_id));
    if (id.empty()) return fail(kEmptyId);
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto stmt = Statement::prepare(
        **conn,
        "INSERT OR IGNORE INTO tallo_device_list_hidden (device_id, hidden_at) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, id); !r) return fail(r.error());
    if (auto r = stmt->bind(2, now_local_string()); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    return Json(nullptr);
}

Result<Json> unhide_device_from_list(DbState& db, const std::string& device_id) {
    std::string id(trim_unicode_space(device_id));
    if (id.empty()) return fail(kEmptyId);
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto stmt =
        Statement::prepare(**conn, "DELETE FROM tallo_device_list_hidden WHERE device_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, id); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    return Json(nullptr);
}

Result<Json> list_hidden_device_ids(DbState& db) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto stmt = Statement::prepare(
        **conn, "SELECT device_id FROM tallo_device_list_hidden ORDER BY device_id ASC");
    if (!stmt) return fail(stmt.error());
    Json out = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        out.push_back(std::move(*id));
    }
}

}  // namespace corvalt::db
