#include "ble/text_protocol.h"

#include <fmt/format.h>

namespace corvalt::ble {

namespace {

// Decodes one scalar at text[i]; returns its length, 0 when the sequence is invalid.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const std::size_t left = text.size() - i;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    auto cont = [&](std::size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !cont(i + 1)) return 0;
        out = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
        out = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
        out = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
              (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (as the usual lossy
// decoders do: a truncated but well-started sequence counts as one error).
std::size_t invalid_length(std::string_view text, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < need && i + n < text.size(); ++k) {
        const unsigned char x = b(i + n);
        if (k == 0 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
        ++n;
    }
    return n;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Holds `marker` exactly, or its ASCII-lower-cased form in the lower-cased text.
bool holds_reply(std::string_view reply, std::string_view marker, std::string_view lower) {
    if (reply.find(marker) != std::string_view::npos) return true;
    return ascii_lower(reply).find(lower) != std::string::npos;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        std::size_t n = decode_one(bytes, i, c);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

std::string utf8_lossy(const std::vector<std::uint8_t>& bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t n = decode_one(text, begin, c);
        if (n == 0 || !is_unicode_space(c)) break;
        begin += n;
    }
    // Walk forward remembering the end of the last non-space scalar.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        char32_t c;
        std::size_t n = decode_one(text, i, c);
        if (n == 0) n = 1, c = 0xFFFD;
        i += n;
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
    std::size_t n = 0;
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
    return "@date" + format_local(now, "%Y%m%d%H%M%S") + "/";
}

std::string set_name_command(std::string_view name) {
    return "@setname" + std::string(name) + "/";
}

std::optional<std::string> parse_setdate_ok(std::string_view reply) {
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
    return std::string(trim_unicode(t));
}

std::optional<std::string> parse_getname_response(std::string_view reply) {
    auto open = reply.find("[n]");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = reply.substr(open + 3);
    auto close = rest.find("[/n]");
    if (close == std::string_view::npos) return std::string();
    std::string_view inner = trim_unicode(rest.substr(0, close));
    if (inner.empty()) return std::string();
    auto valid = validate_device_name(inner);
    if (!valid) return std::nullopt;
    return *valid;
}

tl::expected<std::string, std::string> validate_device_name(std::string_view name) {
    std::string_view t = trim_unicode(name);
    if (t.empty()) return tl::unexpected(std::string("设备名称不能为空"));
    if (t.find('/') != std::string_view::npos)
        return tl::unexpected(std::string("设备名称不能包含 /"));
    if (count_scalars(t) > kDeviceNameMaxChars)
        return tl::unexpected(fmt::format("设备名称最多 {} 个字符", kDeviceNameMaxChars));
    return std::string(t);
}

}  // namespace corvalt::ble
