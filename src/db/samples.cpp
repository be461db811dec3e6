// Sample intake and the factory reset. A tick's rows go in as one transaction, and a row
// whose time is not a local time text refuses the whole tick: every later query (chart,
// export bounds, hourly keys) depends on that text form, so a bad one would only fail
// later, far from its cause.
#include <fmt/format.h>

#include <cmath>

#include "db/storage.h"
#include "core/diag.h"
#include "platform/local_time.h"

namespace corvalt::db {

Result<Json> append_device_samples(DbState& db, const std::vector<DeviceSampleRow>& rows) {
    if (rows.empty()) return Json(nullptr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!parse_local_time_text(rows[i].recorded_at))
            return fail(
                fmt::format("第 {} 条样本的 recordedAt 不是本地时间文本 \"%Y-%m-%d "
                            "%H:%M:%S\"：{}，本批样本未写入。",
                            i + 1, rows[i].recorded_at));
    }
    diag::info("append_device_samples: {} rows", rows.size());
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return fail(tx.error());
    for (const auto& row : rows) {
        auto stmt = Statement::prepare(
            **conn,
            "INSERT INTO tallo_device_samples (device_id, incremental, today_count, synced, "
            "speed, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!stmt) return fail(stmt.error());
        const double speed = std::isfinite(row.speed) && row.speed > 0 ? row.speed : 0.0;
        Status r = stmt->bind(1, row.device_id);
        if (r) r = stmt->bind(2, std::max<std::int64_t>(row.incremental, 0));
        if (r) r = stmt->bind(3, std::max<std::int64_t>(row.today_count, 0));
        if (r) r = stmt->bind(4, std::int64_t{row.synced ? 1 : 0});
        if (r) r = stmt->bind(5, speed);
        if (r) r = stmt->bind(6, row.recorded_at);
        if (r) r = stmt->run();
        if (!r) return fail(r.error());  // the transaction rolls back as it goes
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return Json(nullptr);
}

// Each database is reset in one transaction, so a failure part-way leaves it as it was
// rather than with some tables dropped.
Result<Json> factory_reset_application(DbState& db, DemoDbState& demo) {
    diag::warn("factory_reset_application: reinitializing all databases");
    {
        auto conn = db.lock();
        if (!conn) return fail(conn.error());
        auto tx = Transaction::begin(**conn);
        if (!tx) return fail(tx.error());
        for (const char* sql : {"DROP TABLE IF EXISTS tallo_device_samples;",
                                "DROP TABLE IF EXISTS tallo_device_profiles;",
                                "DROP TABLE IF EXISTS tallo_device_list_hidden;",
                                "DROP TABLE IF EXISTS tallo_devices;"})
            if (auto r = (*conn)->exec(sql); !r) return fail(r.error());
        if (auto r = init_schema(**conn); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    {
        auto conn = demo.lock();
        if (!conn) return fail(conn.error());
        auto tx = Transaction::begin(**conn);
        if (!tx) return fail(tx.error());
        if (auto r = demo_reset_schema(**conn); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    diag::info("factory_reset_application: done");
    return Json(nullptr);
}

}  // namespace corvalt::db
