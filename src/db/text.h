// Text helpers of the storage commands: white-space trimming as the interface expects it
// (Unicode white space, not only ASCII) and the reading of stored local time texts with a
// description of what is wrong when one cannot be read.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/local_time.h"

namespace corvalt::db {

// Reads "%Y-%m-%d %H:%M:%S". Numbers may be unpadded and blanks stand for any run of
// white space. Errors are "input contains invalid characters", "premature end of input",
// "trailing input" and "input is out of range".
tl::expected<LocalFields, std::string> parse_time_text(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d);

}  // namespace corvalt::db
