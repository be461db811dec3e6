/*
 * Reads one page call against the fixed layout declared in the header, in a set order: the launch
 * token, the numeric id, the size limit, the command name, and then either the bytes marker or the
 * raw arguments text. Every step works on one string_view, and helpers such as consume, read_id
 * and read_hex4 advance it only on success. A failure before the id is known yields a drop. A
 * failure after it yields a refusal that carries the id.
 */
#include "platform/bridge_message.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <optional>

namespace corvalt::platform {
namespace {

// These literal pieces of the layout are matched byte for byte. kCommandField has no leading comma
// because the comma after the id is consumed on its own.
constexpr std::string_view kTokenField = R"({"token":")";
constexpr std::string_view kIdField = R"(","id":)";
constexpr std::string_view kCommandField = R"("cmd":)";
constexpr std::string_view kArgsField = R"(,"args":)";
constexpr std::string_view kBytesTail = R"(,"bytes":true})";
// Ids are counted by page script, whose numbers are exact up to 2^53 - 1.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

// Compares in time independent of where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool consume(std::string_view& in, std::string_view prefix) {
    if (in.substr(0, prefix.size()) != prefix) return false;
    in.remove_prefix(prefix.size());
    return true;
}

// Takes at most 16 digits, because kMaxId (9007199254740991) has 16. The value is checked after
// each digit, so id*10+9 never comes near uint64 overflow. For example, "42," yields 42 and leaves
// ",". No digit, a 17th digit, or a value past kMaxId gives nullopt and leaves the input
// untouched.
std::optional<std::uint64_t> read_id(std::string_view& in) {
    std::uint64_t id = 0;
    std::size_t digits = 0;
    while (digits < in.size() && in[digits] >= '0' && in[digits] <= '9') {
        id = id * 10 + static_cast<std::uint64_t>(in[digits] - '0');
        if (++digits > 16 || id > kMaxId) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    in.remove_prefix(digits);
    return id;
}

// Picks 1 to 4 bytes by range. U+FFFD, for instance, takes the third branch and becomes EF BF BD.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Needs exactly four hex digits, in either case. Short input or any other character gives nullopt
// without consuming anything.
std::optional<std::uint32_t> read_hex4(std::string_view& in) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = in[i];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    in.remove_prefix(4);
    return value;
}

// A JSON string as page script writes it. Page strings may hold lone UTF-16 surrogates,
// which JSON.stringify writes as escapes that no strict reader takes; the name is only
// matched against the command table and quoted back, so each becomes U+FFFD instead.
std::optional<std::string> read_command_name(std::string_view& in) {
    if (!consume(in, "\"")) return std::nullopt;
    std::string out;
    while (!in.empty()) {
        const char c = in.front();
        in.remove_prefix(1);
        if (c == '"') return out;
        // Raw control characters may not appear inside a JSON string, so they end the read.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (in.empty()) return std::nullopt;
        const char e = in.front();
        in.remove_prefix(1);
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4(in);
                if (!unit) return std::nullopt;
                std::uint32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::string_view ahead = in;
                    std::optional<std::uint32_t> low;
                    if (consume(ahead, "\\u")) low = read_hex4(ahead);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        in = ahead;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

BridgeMessage read_bridge_message(std::string_view text, std::string_view token) {
    // The token first, and in constant time: nothing from a sender without it is read.
    std::string_view in = text;
    // The substring is taken only once the input is long enough, so same_token always compares
    // texts of equal length.
    if (token.size() != kLaunchTokenLength || !consume(in, kTokenField) ||
        in.size() < token.size() || !same_token(in.substr(0, token.size()), token))
        return BridgeDrop{"a message without the launch token"};
    in.remove_prefix(token.size());

    std::optional<std::uint64_t> id;
    if (consume(in, kIdField)) id = read_id(in);
    // Without an id there is nothing an answer could be addressed to, so this is still a drop.
    if (!id || !consume(in, ",")) return BridgeDrop{"a message without a readable id"};

    // The size is checked only after the id is read, so an oversized call with a valid token and
    // id still gets an answer.
    if (text.size() > kMaxBridgeMessageBytes)
        return BridgeRefusal{*id, fmt::format("message too large: {} bytes, at most {} are accepted",
                                              text.size(), kMaxBridgeMessageBytes)};

    std::optional<std::string> command;
    if (consume(in, kCommandField)) command = read_command_name(in);
    if (!command) return BridgeRefusal{*id, "malformed message: no readable command name"};

    // The bytes form must end the message exactly. Any trailing text falls through to the args
    // check and is refused.
    if (in == kBytesTail) {
        CommandPayload payload;
        payload.bytes = true;
        return BridgeCall{*id, std::move(*command), std::move(payload)};
    }
    if (!consume(in, kArgsField) || in.empty() || in.back() != '}')
        return BridgeRefusal{*id, "malformed message: no arguments"};
    // Everything between ,"args": and the final brace is passed on unread as the argument text.
    in.remove_suffix(1);
    return BridgeCall{*id, std::move(*command), CommandPayload::from_text(in)};
}

std::string make_launch_token() {
    unsigned char raw[kLaunchTokenLength / 2];
    std::size_t got = 0;
    // Loops until all 32 bytes are filled, adding only positive counts, so short reads and failed
    // calls are retried.
    while (got < sizeof raw) {
        const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    hex.reserve(kLaunchTokenLength);
    // Two lower-case hex digits per byte give the 64 characters of kLaunchTokenLength.
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

}  // namespace corvalt::platform
