// Chart series: every selected sample as a point with its instant, day key and day number
// counted from the first stored day of the whole database. A stored time that the clocks
// repeat (autumn change) cannot say which of its two instants it was; it is placed at the
// earlier one, so one such sample does not cost the user the whole chart. A time the
// clocks skipped was never shown by any clock and fails the chart.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "db/storage.h"
#include "db/text.h"

namespace corvalt::db {
namespace {

struct Texts {
    const char* first_day_failure;  // with the 10 bytes, or fixed
    const char* time_failure;
    const char* local_failure;
};
constexpr Texts kLiveTexts{"实盘库起始日解析失败：{}", "实盘时间解析失败 ({}): {}",
                           "实盘记录时间本地化失败：{}"};
constexpr Texts kDemoTexts{"演示库起始日解析失败。", "时间解析失败 ({}): {}",
                           "演示数据时间本地化失败：{}"};

// Placing a local time asks the C library about several candidate offsets, which is too
// slow for a year of minute samples. Within a day whose offset does not change, the day's
// midnight plus the seconds of the day is exact, so that is remembered per day; a day with
// a clock change takes the slow path for each of its times.
class LocalDayCache {
  public:
    std::vector<long long> instants(const LocalFields& f, long long day) {
        if (day != day_) {
            day_ = day;
            const auto start = local_fields_to_instants({f.year, f.month, f.day, 0, 0, 0});
            const auto end = local_fields_to_instants({f.year, f.month, f.day, 23, 59, 59});
            steady_ = start.size() == 1 && end.size() == 1 && end[0] - start[0] == 86399;
            midnight_ = steady_ ? start[0] : 0;
        }
        if (!steady_) return local_fields_to_instants(f);
        return {midnight_ + f.hour * 3600LL + f.minute * 60LL + f.second};
    }

  private:
    long long day_ = std::numeric_limits<long long>::min();
    bool steady_ = false;
    long long midnight_ = 0;
};

struct Row {
    std::string device_id;
    std::int64_t incremental;
    std::string recorded_at;
};

}  // namespace

Result<Json> get_chart_series(Connection& conn, const Flavor& f, const DeviceIds& ids) {
    const Texts& texts = f.demo ? kDemoTexts : kLiveTexts;

    auto min_stmt =
        Statement::prepare(conn, fmt::format("SELECT MIN(recorded_at) FROM {}", f.samples));
    if (!min_stmt) return fail(min_stmt.error());
    auto has = min_stmt->step();
    if (!has) return fail(has.error());
    std::optional<std::string> first;
    if (*has) {
        auto t = min_stmt->optional_text(0);
        if (!t) return fail(t.error());
        first = std::move(*t);
    }
    if (!first || first->size() < 10) return Json::array();
    // Bytes, not characters: a multi-byte character cut here only fails the parse.
    const std::string first_ten = first->substr(0, 10);
    auto first_fields = parse_time_text(first_ten + " 00:00:00");
    if (!first_fields)
        return fail(f.demo ? std::string(texts.first_day_failure)
                           : fmt::format(fmt::runtime(texts.first_day_failure), first_ten));
    const long long first_day =
        days_from_civil(first_fields->year, static_cast<unsigned>(first_fields->month),
                        static_cast<unsigned>(first_fields->day));

    auto names = load_profiles(conn, f.profiles);
    if (!names) return fail(names.error());

    const InClause clause = build_device_id_in_clause(ids);
    const std::string where = clause.text.empty() ? "" : " WHERE 1=1" + clause.text;
    // sample_id orders samples stored with the same time text in the order they came.
    auto stmt = Statement::prepare(
        conn, fmt::format("SELECT s.device_id, s.incremental, s.recorded_at\n           FROM {} "
                          "s{}\n           ORDER BY s.device_id ASC, s.recorded_at ASC, "
                          "s.sample_id ASC",
                          f.samples, where));
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all(clause.params); !r) return fail(r.error());

    std::vector<Row> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        auto inc = stmt->integer(1);
        if (!inc) return fail(inc.error());
        auto at = stmt->text(2);
        if (!at) return fail(at.error());
        rows.push_back({std::move(*id), *inc, std::move(*at)});
    }

    std::map<std::string, Json> by_device;
    LocalDayCache days;
    for (const auto& row : rows) {
        auto fields = parse_time_text(row.recorded_at);
        if (!fields)
            return fail(
                fmt::format(fmt::runtime(texts.time_failure), row.recorded_at, fields.error()));
        const long long day = days_from_civil(fields->year, static_cast<unsigned>(fields->month),
                                              static_cast<unsigned>(fields->day));
        const auto instants = days.instants(*fields, day);
        if (instants.empty())
            return fail(fmt::format(fmt::runtime(texts.local_failure), row.recorded_at));
        long long index = std::max(day - first_day, 0LL);
        index = std::min<long long>(index, f.demo ? 2 : std::numeric_limits<std::int32_t>::max());
        Json point = Json::object();
        point["capturedAtMs"] = static_cast<std::int64_t>(instants.front()) * 1000;
        point["dateKey"] =
            fmt::format("{:04}-{:02}-{:02}", fields->year, fields->month, fields->day);
        point["dayIndex"] = static_cast<std::int32_t>(index);
        point["laps"] = f.demo ? row.incremental : std::max<std::int64_t>(row.incremental, 0);
        auto [it, fresh] = by_device.try_emplace(row.device_id, Json::array());
        it->second.push_back(std::move(point));
    }

    Json out = Json::array();
    for (auto& [id, points] : by_device) {
        Json series = Json::object();
        series["deviceId"] = id;
        auto name = names->find(id);
        series["name"] = name != names->end() ? name->second : id;
        series["samples"] = std::move(points);
        out.push_back(std::move(series));
    }
    return out;
}

}  // namespace corvalt::db
