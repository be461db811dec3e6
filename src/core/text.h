// UTF-8 helpers shared by the modules: texts from files, devices and the page are checked
// or repaired before they travel as JSON, and trimmed by Unicode's notion of white space.
#pragma once

#include <string>
#include <string_view>

namespace corvalt {

bool is_valid_utf8(std::string_view bytes);
// Each ill-formed sequence (its maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Strips Unicode white space (White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvalt
