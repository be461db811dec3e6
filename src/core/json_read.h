// Typed reading of command arguments. A reader turns one JSON value into a C++ value or
// answers a message in the wording the interface has always received from the JSON reader
// ("invalid type: string \"x\", expected a boolean", "missing field `deviceId`").
// Modules add readers for their own records by specialising JsonReader.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace corvalt {

// The deepest nesting of arrays and objects that a text from the page may have. Deeper input
// is refused while it is read, before anything recursive (copy, comparison, destruction)
// can walk it and run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Why a JSON text could not be read. `key` names the member of the top-level object whose
// value is at fault, so an answer can name the argument; it is empty when the fault lies
// outside every member's value (the text is no object, or a key itself cannot be read).
struct JsonTextError {
    std::string key;
    std::string message;
};

// Reads one JSON text, refusing nesting deeper than max_depth. Duplicate keys keep the
// last value, as the reader always has.
tl::expected<Json, JsonTextError> parse_json_text(std::string_view text,
                                                  std::size_t max_depth = kMaxJsonDepth);

// "string \"abc\"", "integer `5`", "null", ... as the message names the offending value.
std::string describe_json_value(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string missing_field(std::string_view field);

template <class T>
struct JsonReader;

template <class T>
tl::expected<T, std::string> read_json(const Json& value) {
    return JsonReader<T>::read(value);
}

template <>
struct JsonReader<bool> {
    static tl::expected<bool, std::string> read(const Json& v) {
        if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct JsonReader<std::string> {
    static tl::expected<std::string, std::string> read(const Json& v) {
        if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct JsonReader<double> {
    static tl::expected<double, std::string> read(const Json& v) {
        if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

template <>
struct JsonReader<std::int64_t> {
    static tl::expected<std::int64_t, std::string> read(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return tl::unexpected("invalid value: integer `" + std::to_string(u) +
                                      "`, expected i64");
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return tl::unexpected(invalid_type(v, "i64"));
    }
};

template <>
struct JsonReader<std::uint64_t> {
    static tl::expected<std::uint64_t, std::string> read(const Json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer())
            return tl::unexpected("invalid value: integer `" +
                                  std::to_string(v.get<std::int64_t>()) + "`, expected u64");
        return tl::unexpected(invalid_type(v, "u64"));
    }
};

template <>
struct JsonReader<Json> {
    static tl::expected<Json, std::string> read(const Json& v) { return v; }
};

// null reads as none; anything else must read as T.
template <class T>
struct JsonReader<std::optional<T>> {
    static tl::expected<std::optional<T>, std::string> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = JsonReader<T>::read(v);
        if (!inner) return tl::unexpected(inner.error());
        return std::optional<T>{std::move(*inner)};
    }
};

template <class T>
struct JsonReader<std::vector<T>> {
    static tl::expected<std::vector<T>, std::string> read(const Json& v) {
        if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto one = JsonReader<T>::read(item);
            if (!one) return tl::unexpected(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    }
};

// Reads a field of a record: absent is "missing field `name`" unless the field is optional.
template <class T>
tl::expected<T, std::string> read_field(const Json& object, std::string_view field) {
    auto it = object.find(field);
    if (it == object.end()) {
        if constexpr (requires { typename T::value_type; } &&
                      std::is_same_v<T, std::optional<typename T::value_type>>) {
            return T{};
        } else {
            return tl::unexpected(missing_field(field));
        }
    }
    return JsonReader<T>::read(*it);
}

}  // namespace corvalt
