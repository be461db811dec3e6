#include "platform/local_time.h"

#include <ctime>

#include <algorithm>

#include <fmt/format.h>

namespace corvalt {

std::string format_local(SystemTime t, const char* format) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_time_string(SystemTime t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }

std::string now_local_string() { return local_time_string(std::chrono::system_clock::now()); }

std::string local_day_key(SystemTime t) { return format_local(t, "%Y-%m-%d"); }

std::string local_timestamp_ms(SystemTime t) {
    auto since = t.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    if (ms < 0) ms += 1000;
    // to_time_t truncates toward the second we print, consistent with the milliseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return fmt::format("{}.{:03}", local_time_string(secs), ms);
}

namespace {
bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int num(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

std::optional<LocalFields> parse_local_time_text(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) ||
        !digits(s.substr(11, 2)) || !digits(s.substr(14, 2)) || !digits(s.substr(17, 2)))
        return std::nullopt;
    LocalFields f{num(s.substr(0, 4)),   num(s.substr(5, 2)),  num(s.substr(8, 2)),
                  num(s.substr(11, 2)),  num(s.substr(14, 2)), num(s.substr(17, 2))};
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f.month < 1 || f.month > 12 || f.day < 1) return std::nullopt;
    int dim = kDays[f.month - 1] + (f.month == 2 && leap(f.year) ? 1 : 0);
    if (f.day > dim || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    return f;
}

std::vector<long long> local_fields_to_instants(const LocalFields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    const std::time_t as_utc = timegm(&tm);
    // Every offset in force within a day and a half either side is a candidate; an instant
    // counts when the local clock at it shows exactly these fields.
    std::vector<long> offsets;
    for (long shift : {-129600L, -86400L, -43200L, 0L, 43200L, 86400L, 129600L}) {
        std::time_t probe = as_utc + shift;
        std::tm lt{};
        localtime_r(&probe, &lt);
        if (std::find(offsets.begin(), offsets.end(), lt.tm_gmtoff) == offsets.end())
            offsets.push_back(lt.tm_gmtoff);
    }
    std::vector<long long> out;
    for (long off : offsets) {
        std::time_t t = as_utc - off;
        std::tm lt{};
        localtime_r(&t, &lt);
        if (lt.tm_gmtoff == off && lt.tm_year == tm.tm_year && lt.tm_mon == tm.tm_mon &&
            lt.tm_mday == tm.tm_mday && lt.tm_hour == tm.tm_hour && lt.tm_min == tm.tm_min &&
            lt.tm_sec == tm.tm_sec &&
            std::find(out.begin(), out.end(), static_cast<long long>(t)) == out.end())
            out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvalt
