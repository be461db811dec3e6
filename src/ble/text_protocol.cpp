/*
 * Builds the "@…/" text commands sent to the device and recognises their replies. A reply counts
 * as success when it holds a fixed marker, either exactly or in any ASCII case. The file also
 * checks device names and carries small UTF-8 helpers: lossy decoding, counting characters, ASCII
 * lower-casing and escaped quoting.
 */
#include "ble/text_protocol.h"

#include <fmt/format.h>

#include "core/text.h"

namespace corvalt::ble {

namespace {

// Holds `marker` exactly, or its ASCII-lower-cased form in the lower-cased text.
bool holds_reply(std::string_view reply, std::string_view marker, std::string_view lower) {
    // The exact match is tried first, which avoids the lower-cased copy. The fallback accepts any
    // casing, such as "SETDATEOK".
    if (reply.find(marker) != std::string_view::npos) return true;
    return ascii_lower(reply).find(lower) != std::string::npos;
}

}  // namespace

std::string utf8_lossy(const std::vector<std::uint8_t>& bytes) {
    return corvalt::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t count_scalars(std::string_view text) {
    std::size_t n = 0;
    // Each byte that is not a UTF-8 continuation byte (10xxxxxx) counts as one character. "名a" is
    // four bytes but counts as 2.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string set_date_command(SystemTime now) {
    // Local time as 14 digits, from year down to second, between "@date" and "/".
    return "@date" + format_local(now, "%Y%m%d%H%M%S") + "/";
}

std::string set_name_command(std::string_view name) {
    // The name is inserted as given. validate_device_name refuses names holding '/', the character
    // that closes each command.
    return "@setname" + std::string(name) + "/";
}

std::optional<std::string> parse_setdate_ok(std::string_view reply) {
    // An empty string marks success; none means the marker is absent.
    if (holds_reply(reply, "SetDateOK", "setdateok")) return std::string();
    return std::nullopt;
}

bool parse_setname_ok(std::string_view reply) {
    return holds_reply(reply, "SetNameOK", "setnameok");
}

std::optional<std::string> parse_flashled_ok(std::string_view reply) {
    if (!holds_reply(reply, "flashledOK", "flashledok")) return std::nullopt;
    std::string_view t = reply;
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return std::string(trim_unicode_space(t));
}

std::optional<std::string> parse_getname_response(std::string_view reply) {
    auto open = reply.find("[n]");
    if (open == std::string_view::npos) return std::nullopt;
    // The +3 skips "[n]". A missing "[/n]" or an empty name gives an empty string, while a name
    // that fails validation gives none.
    std::string_view rest = reply.substr(open + 3);
    auto close = rest.find("[/n]");
    if (close == std::string_view::npos) return std::string();
    std::string_view inner = trim_unicode_space(rest.substr(0, close));
    if (inner.empty()) return std::string();
    auto valid = validate_device_name(inner);
    if (!valid) return std::nullopt;
    return *valid;
}

tl::expected<std::string, std::string> validate_device_name(std::string_view name) {
    std::string_view t = trim_unicode_space(name);
    if (t.empty()) return tl::unexpected(std::string("设备名称不能为空"));
    if (t.find('/') != std::string_view::npos)
        return tl::unexpected(std::string("设备名称不能包含 /"));
    // The limit counts characters, not bytes.
    if (count_scalars(t) > kDeviceNameMaxChars)
        return tl::unexpected(fmt::format("设备名称最多 {} 个字符", kDeviceNameMaxChars));
    return std::string(t);
}

}  // namespace corvalt::ble
