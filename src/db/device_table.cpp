// The device table (each device's latest sample), the device catalogue and the clearing of
// samples, for the live and the demo database.
#include <fmt/format.h>

#include "db/storage.h"
#include "core/diag.h"

namespace corvalt::db {
namespace {

// A device's "latest" sample is the row with the largest sample_id, not the latest recorded_at.
// Live rows skip ids in the hidden list, while demo rows are never hidden. A device without a
// profile shows its id as its name.
Result<Json> table_rows(Connection& conn, const Flavor& f) {
    const std::string hidden =
        f.demo ? "" : " AND s.device_id NOT IN (SELECT device_id FROM tallo_device_list_hidden)";
    auto stmt = Statement::prepare(
        conn, fmt::format("SELECT s.device_id, COALESCE(p.name, s.device_id), s.incremental, "
                          "s.today_count, s.recorded_at, s.synced, s.speed FROM {0} s LEFT JOIN "
                          "{1} p ON p.device_id = s.device_id WHERE s.sample_id IN (SELECT "
                          "MAX(sample_id) FROM {0} GROUP BY device_id){2} ORDER BY s.device_id ASC",
                          f.samples, f.profiles, hidden));
    if (!stmt) return fail(stmt.error());
    Json out = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // Rows are emitted until step reports none left, so an empty table yields an empty array.
        if (!*row) return out;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        auto name = stmt->text(1);
        if (!name) return fail(name.error());
        auto inc = stmt->integer(2);
        if (!inc) return fail(inc.error());
        auto today = stmt->integer(3);
        if (!today) return fail(today.error());
        auto at = stmt->text(4);
        if (!at) return fail(at.error());
        auto synced = stmt->integer(5);
        if (!synced) return fail(synced.error());
        auto speed = stmt->real(6);
        if (!speed) return fail(speed.error());
        Json item = Json::object();
        item["id"] = *id;
        item["name"] = std::move(*name);
        item["incremental"] = *inc;
        item["todayCount"] = *today;
        item["updatedAt"] = std::move(*at);
        item["synced"] = *synced != 0;
        item["speed"] = *speed;
        // Only demo rows get an rssi value, and it is derived from the id rather than stored.
        if (f.demo) item["rssi"] = demo_rssi_for_device(*id);
        out.push_back(std::move(item));
    }
}

}  // namespace

// Derives a fixed rssi from the id's bytes, using a base-31 polynomial hash followed by two
// multiply-xor mixing rounds. y%41 lies in 0..40, so the result lies in -85..-45; an empty id
// gives y=0, which gives -45.
std::int64_t demo_rssi_for_device(std::string_view device_id) {
    std::uint64_t h = 0;
    for (unsigned char b : device_id) h = h * 31 + b;
    std::uint64_t x = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
    std::uint64_t y = (x ^ (x >> 33) ^ (x >> 31)) * 0xc4ceb9fe1a85ec53ULL;
    return -static_cast<std::int64_t>(y % 41) - 45;
}

Result<Json> get_device_table_rows(DbState& db) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    return table_rows(**conn, kLive);
}

Result<Json> demo_get_device_table_rows(DemoDbState& db) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    return table_rows(**conn, kDemo);
}

// Lists every id present in the samples, including ids in the hidden list. The order is by display
// name, then by id.
Result<Json> list_sample_devices(Connection& conn, const Flavor& f) {
    auto stmt = Statement::prepare(
        conn, fmt::format("SELECT DISTINCT s.device_id, COALESCE(p.name, s.device_id) FROM {} s "
                          "LEFT JOIN {} p ON p.device_id = s.device_id ORDER BY 2 ASC, "
                          "s.device_id ASC",
                          f.samples, f.profiles));
    if (!stmt) return fail(stmt.error());
    Json out = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        auto name = stmt->text(1);
        if (!name) return fail(name.error());
        Json item = Json::object();
        item["deviceId"] = std::move(*id);
        item["name"] = std::move(*name);
        out.push_back(std::move(item));
    }
}

// Both deletions in one transaction: the hidden list never outlives a failed clear, and
// samples are never gone while the command answers an error.
Result<Json> clear_all_devices(DbState& db) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return fail(tx.error());
    if (auto r = (*conn)->exec("DELETE FROM tallo_device_samples"); !r) return fail(r.error());
    // changes() is read right after the sample delete, because the next exec would replace its
    // value with the hidden-list count.
    const auto deleted = (*conn)->changes();
    if (auto r = (*conn)->exec("DELETE FROM tallo_device_list_hidden"); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    diag::info("clear_all_devices: deleted {} sample rows", deleted);
    // The reported count is the number of deleted samples, narrowed to 32 bits.
    return Json(static_cast<std::uint32_t>(deleted));
}

Result<Json> demo_clear_all_devices(DemoDbState& db) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return fail(tx.error());
    if (auto r = (*conn)->exec("DELETE FROM demo_device_samples"); !r) return fail(r.error());
    const auto deleted = (*conn)->changes();
    if (auto r = tx->commit(); !r) return fail(r.error());
    return Json(static_cast<std::uint32_t>(deleted));
}

}  // namespace corvalt::db
