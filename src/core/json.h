// JSON as the interface and the native side exchange it. Key order matters for several
// replies and events, so every value is an ordered_json; output replaces invalid UTF-8
// instead of throwing, since device names and file paths are not guaranteed to be valid.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvalt {

using Json = nlohmann::ordered_json;

inline std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvalt
