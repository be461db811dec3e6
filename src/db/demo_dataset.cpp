// Writes the generated demo dataset into the demo database, once, in one transaction.
#include <fmt/format.h>

#include <ctime>

#include "db/storage.h"
#include "db/text.h"
#include "demo_db/generator.h"
#include "platform/local_time.h"

namespace corvalt::db {
namespace {

constexpr const char* kNoMidnight = "无法解析本地子时（夏令时/边界）；请稍后重试。";

// Turns a day number counted from 1970-01-01 into a year, month and day at 00:00:00. It counts
// from years that start on 1 March, so leap day is the last day of the year. For example, z=0
// gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which yields 1970-01-01.
LocalFields civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0};
}

}  // namespace

// If any demo sample exists, the current count is reported with created=false and nothing is
// written. Otherwise both demo tables are emptied and refilled inside one transaction, and the
// rows written are reported with created=true.
Result<Json> demo_ensure_dataset_at(DemoDbState& db, SystemTime now) {
    auto conn = db.lock();
    if (!conn) return fail(conn.error());
    {
        auto count = Statement::prepare(**conn, "SELECT COUNT(*) FROM demo_device_samples");
        if (!count) return fail(count.error());
        auto row = count->step();
        if (!row) return fail(row.error());
        auto n = count->integer(0);
        if (!n) return fail(n.error());
        if (*n > 0) {
            Json out = Json::object();
            out["created"] = false;
            out["rows"] = static_cast<std::uint64_t>(*n);
            out["devices"] = demo::kDeviceCount;
            return out;
        }
    }
    auto tx = Transaction::begin(**conn);
    if (!tx) return fail(tx.error());
    // The sample count is zero at this point, but profiles can remain, so both tables are cleared
    // before the inserts.
    if (auto r = (*conn)->exec("DELETE FROM demo_device_samples"); !r) return fail(r.error());
    if (auto r = (*conn)->exec("DELETE FROM demo_device_profiles"); !r) return fail(r.error());

    std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&now_t, &local);
    // The start day is two calendar days before today's local date. Going through day numbers
    // makes month and year boundaries come out right; for example, March 1 of a leap year becomes
    // February 28.
    const LocalFields start_day = civil_from_days(
        days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday)) -
        2);
    const auto midnights = local_fields_to_instants(start_day);
    // If the start day's local midnight was skipped or repeated by a clock change, it does not map
    // to exactly one instant and the whole dataset is refused.
    if (midnights.size() != 1) return fail(kNoMidnight);
    const std::int64_t start_ms = static_cast<std::int64_t>(midnights.front()) * 1000;

    auto sample_stmt = Statement::prepare(
        **conn,
        "\nINSERT INTO demo_device_samples\n  (device_id, incremental, today_count, synced, "
        "speed, recorded_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)\n");
    if (!sample_stmt) return fail(sample_stmt.error());
    auto profile_stmt = Statement::prepare(
        **conn,
        "\nINSERT INTO demo_device_profiles (device_id, name, updated_at)\nVALUES (?1, ?2, "
        "?3)\nON CONFLICT(device_id) DO UPDATE SET\n  name = excluded.name,\n  updated_at = "
        "excluded.updated_at\n");
    if (!profile_stmt) return fail(profile_stmt.error());
    const std::string updated_at = local_time_string(now);

    const auto samples = demo::generate_samples();
    std::size_t next = 0;
    std::uint64_t written = 0;
    for (unsigned i = 0; i < demo::kDeviceCount; ++i) {
        const std::string id = demo::demo_device_id(i);
        profile_stmt->reset();
        Status r = profile_stmt->bind(1, id);
        if (r) r = profile_stmt->bind(2, demo::demo_device_name(i));
        if (r) r = profile_stmt->bind(3, updated_at);
        if (r) r = profile_stmt->run();
        if (!r) return fail(r.error());
        // Samples are consumed in one pass. Each device takes the run of samples tagged with its
        // index starting at next, so the generated list must be grouped by device in ascending
        // order.
        for (; next < samples.size() && samples[next].device == i; ++next) {
            const auto& s = samples[next];
            const std::int64_t instant_ms = start_ms + s.offset_ms;
            // Each sample's offset is added to the midnight instant and floored to whole seconds
            // before it is written as local time text.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(
                SystemTime(std::chrono::milliseconds(instant_ms)));
            sample_stmt->reset();
            r = sample_stmt->bind(1, id);
            if (r) r = sample_stmt->bind(2, s.increment);
            if (r) r = sample_stmt->bind(3, s.today_count);
            // Every demo sample is stored as synced, and its speed is set to its increment.
            if (r) r = sample_stmt->bind(4, std::int64_t{1});
            if (r) r = sample_stmt->bind(5, static_cast<double>(s.increment));
            if (r) r = sample_stmt->bind(6, local_time_string(seconds));
            if (r) r = sample_stmt->run();
            if (!r) return fail(r.error());
            ++written;
        }
    }
    // Every failure above returns before this commit is reached.
    if (auto r = tx->commit(); !r) return fail(r.error());
    Json out = Json::object();
    out["created"] = true;
    out["rows"] = written;
    out["devices"] = demo::kDeviceCount;
    return out;
}

Result<Json> demo_ensure_dataset(DemoDbState& db) {
    return demo_ensure_dataset_at(db, std::chrono::system_clock::now());
}

}  // namespace corvalt::db
