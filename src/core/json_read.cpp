/*
 * Reads page text into Json through a SAX handler that builds the tree itself. It counts nesting
 * and refuses depth beyond the limit. When a fault occurs, it remembers which top-level member was
 * being read so the error can name that argument. The remaining functions word the messages that
 * typed readers return.
 */
#include "core/json_read.h"

#include <fmt/format.h>

#include <vector>

namespace corvalt {
namespace {

// The parser's own message without its exception tag and without the echo of the text it
// last read, which is the page's input and may be long.
std::string parse_error_text(std::string_view what) {
    // Strips a leading "[json.exception.<tag>] " so only the message itself remains.
    if (what.rfind("[json.exception.", 0) == 0) {
        auto tag_end = what.find("] ");
        if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
    }
    std::string text(what);
    constexpr std::string_view kEcho = "; last read: '";
    auto echo = text.find(kEcho);
    // Cuts the "; last read: '...'" echo but keeps a later "; expected ..." part, so "A; last
    // read: 'xx'; expected value" becomes "A; expected value".
    if (echo != std::string::npos) {
        auto expected = text.rfind("'; expected ");
        text = expected != std::string::npos && expected >= echo + kEcho.size()
                   ? text.substr(0, echo) + text.substr(expected + 1)
                   : text.substr(0, echo);
    }
    return text;
}

// Builds the document from the parser's events, one level of the stack per open array or
// object, so the depth is known at every step and the build itself never recurses.
class BoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        // Only keys of the root object (stack depth 1) are recorded as the member, so a fault
        // anywhere inside that member's value is reported under its top-level key.
        if (stack_.size() == 1) {
            member_ = k;
            in_member_ = true;
        }
        // key_ is the key for the next value placed into the innermost object; each member's key
        // event comes before its value, so it is always current.
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        fail(parse_error_text(e.what()));
        return false;
    }

    Json take() { return std::move(root_); }
    JsonTextError error() const { return error_; }

private:
    // Places a value where the parser stands and answers where it went.
    Json* place(Json value) {
        // An empty stack means this value is the whole document.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // operator[] overwrites an existing key, so a duplicate key keeps its last value.
        return &(parent[key_] = std::move(value));
    }

    bool put(Json value) {
        place(std::move(value));
        // A scalar placed directly in the root object completes that member, so a later fault,
        // such as an unreadable next key, carries no key.
        if (stack_.size() == 1) in_member_ = false;
        return true;
    }

    bool open(Json container) {
        // The stack holds one entry per open container, so with max_depth 256 the 257th nested
        // opening fails before anything is placed.
        if (stack_.size() >= max_depth_) {
            fail("recursion limit exceeded");
            return false;
        }
        // Only the innermost open container receives values, so the pointers to its ancestors on
        // the stack stay valid while they remain there.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        // Closing a container back to depth 1 completes the root member it was the value of.
        if (stack_.size() == 1) in_member_ = false;
        return true;
    }

    void fail(std::string message) {
        // A fault is tied to member_ only while the root is an object and one of its member values
        // is being read.
        const bool inside = !stack_.empty() && stack_.front()->is_object() && in_member_;
        error_ = JsonTextError{inside ? member_ : std::string(), std::move(message)};
    }

    std::size_t max_depth_;
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string member_;  // the top-level key whose value is being read
    bool in_member_ = false;
    JsonTextError error_;
};

}  // namespace

tl::expected<Json, JsonTextError> parse_json_text(std::string_view text, std::size_t max_depth) {
    BoundedBuilder builder(max_depth);
    // sax_parse returns false when a callback returned false, either on a syntax error or at the
    // depth limit; builder.error() then holds the message.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return tl::unexpected(builder.error());
    return builder.take();
}

// Strings are shown as JSON text in quotes, as in string "abc"; arrays and objects are only named.
std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", to_json_text(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string missing_field(std::string_view field) {
    return fmt::format("missing field `{}`", field);
}

}  // namespace corvalt
