// Local wall-clock texts. All formatting goes through the C library's local time so that
// TZ is honoured (tests pin a zone with it).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalt {

using SystemTime = std::chrono::system_clock::time_point;

// strftime in the local zone.
std::string format_local(SystemTime t, const char* format);
// "%Y-%m-%d %H:%M:%S", e.g. 2025-03-07 09:05:00.
std::string now_local_string();
std::string local_time_string(SystemTime t);
// "%Y-%m-%d".
std::string local_day_key(SystemTime t);
// "%Y-%m-%d %H:%M:%S.mmm".
std::string local_timestamp_ms(SystemTime t);

struct LocalFields {
    int year, month, day, hour, minute, second;
};
// Strictly "%Y-%m-%d %H:%M:%S" (four-digit year, two digits each, valid calendar values).
std::optional<LocalFields> parse_local_time_text(std::string_view text);

// The instants (seconds since the epoch, ascending) at which the local clock shows these
// fields: none for a time skipped by a clock change, two for a repeated one.
std::vector<long long> local_fields_to_instants(const LocalFields& f);

}  // namespace corvalt
