// CSV export of stored samples: per sample, or merged per device and clock hour. The whole
// file text is built under the database lock; the lock is released before the modal save
// dialog so a dialog left open holds up nobody. A name or id cell that a spreadsheet would
// read as a formula gets a leading apostrophe: device names come from devices and users.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "db/storage.h"

namespace corvalt::db {
namespace {

struct ExportRow {
    std::string time, device_id, name;
    std::int64_t increment, day_count;
    double speed;
};

// A cell starting with = + - @ tab or CR gets a leading apostrophe, so "-5" becomes "'-5". Other
// cells come back unchanged.
std::string defuse_formula(std::string cell) {
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                          cell[0] == '\t' || cell[0] == '\r'))
        cell.insert(cell.begin(), '\'');
    return cell;
}

std::string format_speed(double speed) {
    // printf rounds the exact binary value, ties to even: the two-decimal text required.
    char buf[64];
    // A negative result from snprintf yields "0.00". A value whose text does not fit in 64 bytes,
    // such as 1e300, is formatted again into a buffer of the exact size.
    int n = std::snprintf(buf, sizeof buf, "%.2f", speed);
    if (n < 0) return "0.00";
    if (static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.2f", speed);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// The first 13 characters of "YYYY-MM-DD HH:MM:SS" are kept and ":00:00" is appended, so every
// time within one hour shares a key.
constexpr const char* kHourKey = "substr(s.recorded_at, 1, 13) || ':00:00'";

}  // namespace

// Absent or empty ids give an empty clause, which means no device filter. Three ids give " AND
// s.device_id IN (?, ?, ?)" with params in the same order, and callers must bind these params
// after any earlier placeholders.
InClause build_device_id_in_clause(const DeviceIds& ids) {
    InClause out;
    if (!ids || ids->empty()) return out;
    out.text = " AND s.device_id IN (";
    for (std::size_t i = 0; i < ids->size(); ++i) out.text += i == 0 ? "?" : ", ?";
    out.text += ")";
    out.params = *ids;
    return out;
}

std::string csv_escape_field(std::string_view cell) {
    // Only a comma, a quote, CR or LF triggers quoting. Quotes inside are doubled, so a"b becomes
    // "a""b".
    if (cell.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(cell);
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> csv_quote_fields(const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const auto& cell : cells) out.push_back(csv_escape_field(cell));
    return out;
}

Result<std::string> build_export_csv(Connection& conn, const Flavor& f,
                                     const ExportDevicesArgs& args) {
    const InClause devices = build_device_id_in_clause(args.device_ids);
    std::string bounds;
    std::vector<std::string> params;
    if (args.filter.kind != ExportFilter::Kind::All) {
        // The bounds are inclusive from the first second of from to the last second of to. They
        // are compared as text, which orders correctly for zero-padded "YYYY-MM-DD HH:MM:SS".
        bounds = " AND s.recorded_at >= ? AND s.recorded_at <= ?";
        params.push_back(args.filter.from + " 00:00:00");
        params.push_back(args.filter.to + " 23:59:59");
    }
    // Bound values come first and device ids follow, matching the placeholder order in the WHERE
    // text.
    params.insert(params.end(), devices.params.begin(), devices.params.end());
    std::string where;
    if (args.filter.kind != ExportFilter::Kind::All || !devices.text.empty())
        where = " WHERE 1=1" + bounds + devices.text;

    std::string sql;
    if (args.merge_by_hour) {
        // Hourly rows sum the increments, take the hour's largest daily count, and report speed as
        // the sum divided by 60, so a sum of 90 gives 1.50.
        sql = fmt::format(
            "SELECT {0}, s.device_id, COALESCE(p.name, s.device_id),\n  SUM(s.incremental), "
            "MAX(s.today_count), CAST(SUM(s.incremental) AS REAL) / 60.0\nFROM {1} s\nLEFT JOIN "
            "{2} p ON p.device_id = s.device_id{3} GROUP BY {0}, s.device_id ORDER BY {0} ASC, "
            "s.device_id ASC",
            kHourKey, f.samples, f.profiles, where);
    } else {
        // sample_id keeps samples of one device within one second in the order they came.
        sql = fmt::format(
            "SELECT s.recorded_at, s.device_id, COALESCE(p.name, s.device_id), s.incremental, "
            "s.today_count, s.speed\nFROM {} s\nLEFT JOIN {} p ON p.device_id = s.device_id{} "
            "ORDER BY s.recorded_at ASC, s.device_id ASC, s.sample_id ASC",
            f.samples, f.profiles, where);
    }
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all(params); !r) return fail(r.error());

    std::vector<ExportRow> rows;
    for (;;) {
        auto has = stmt->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        ExportRow row;
        auto time = stmt->text(0);
        if (!time) return fail(time.error());
        auto id = stmt->text(1);
        if (!id) return fail(id.error());
        auto name = stmt->text(2);
        if (!name) return fail(name.error());
        auto inc = stmt->integer(3);
        if (!inc) return fail(inc.error());
        auto day = stmt->integer(4);
        if (!day) return fail(day.error());
        auto speed = stmt->real(5);
        if (!speed) return fail(speed.error());
        row.time = std::move(*time);
        row.device_id = std::move(*id);
        row.name = std::move(*name);
        row.increment = *inc;
        row.day_count = *day;
        row.speed = *speed;
        // Live values are clamped so negative counts become 0, and a negative or non-finite speed
        // becomes 0.00. Demo values are exported as stored.
        if (!f.demo) {
            row.increment = std::max<std::int64_t>(row.increment, 0);
            row.day_count = std::max<std::int64_t>(row.day_count, 0);
            if (!std::isfinite(row.speed) || row.speed < 0) row.speed = 0.0;
        }
        rows.push_back(std::move(row));
    }
    // An empty selection is reported as an error instead of producing a header-only file.
    if (rows.empty())
        return fail(
            f.demo
                ? "演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。"
                : "导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间"
                  "隔一致）；所选日期必须与库中记录的日期匹配。");

    // Starts with a UTF-8 byte order mark. Each row is preceded by CRLF, so the file has no
    // trailing line break.
    std::string text = "\xEF\xBB\xBF";
    text += "时间,设备名称,设备ID,增量圈数,当天圈数,速度";
    for (const auto& row : rows) {
        text += "\r\n";
        text += csv_escape_field(row.time);
        text += ',';
        // The apostrophe is added before escaping so that it ends up inside the quotes. The time
        // cell is not defused.
        text += csv_escape_field(defuse_formula(row.name));
        text += ',';
        text += csv_escape_field(defuse_formula(row.device_id));
        text += ',';
        text += std::to_string(row.increment);
        text += ',';
        text += std::to_string(row.day_count);
        text += ',';
        text += format_speed(row.speed);
    }
    return text;
}

Result<Json> export_devices_save_as(Guarded<Connection>& db, const Flavor& f,
                                    const ExportDevicesArgs& args, platform::SaveDialog& dialog) {
    Result<std::string> text;
    {
        auto conn = db.lock();
        if (!conn) return fail(conn.error());
        // The lock is held only while the text is built, and it is released at the end of this
        // block before the dialog opens.
        text = build_export_csv(**conn, f, args);
    }
    if (!text) return fail(text.error());
    platform::SaveDialogRequest request;
    request.title = f.demo ? "导出演示库采集数据（明细）" : "导出采集数据（明细）";
    request.filter_name = "CSV";
    request.filter_pattern = "*.csv";
    request.default_name = f.demo ? "ble-collector-demo-export.csv" : "ble-collector-export.csv";
    auto path = dialog.ask(request);
    // Cancelling the dialog answers null. On success the chosen path is returned as text.
    if (!path) return Json(nullptr);
    if (auto r = write_file_replacing(*path, *text); !r) return fail(r.error());
    return Json(path->string());
}

}  // namespace corvalt::db
