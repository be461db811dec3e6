// Text helpers of the log module: the flag file must be UTF-8 to count, and paths are
// answered to the interface as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace corvalt::app_log {

bool is_valid_utf8(std::string_view bytes);
// Each ill-formed sequence (its maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Strips Unicode white space (White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvalt::app_log
