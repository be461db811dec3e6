/*
 * Reads the argument records of the storage commands from JSON; each accepts an object keyed by
 * field name or an array holding the fields in declaration order. Field values go through the
 * JsonReader of their own type by way of into, and the first error met is returned as text. Keys
 * that are not recognised are skipped. ExportFilter is tagged by its "kind" key, or by the array's
 * first element, and that tag decides which date fields are required.
 */
#include "db/records.h"

#include <fmt/format.h>

namespace corvalt::db {

// For example, a length of 4 gives "invalid length 4, expected struct DeviceSampleRow with 6
// elements".
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace corvalt::db

namespace corvalt {

using db::invalid_length;

namespace {

// out is assigned only on success, so a failed read leaves its earlier value in place.
template <class T>
tl::expected<void, std::string> into(const Json& v, T& out) {
    auto r = JsonReader<T>::read(v);
    if (!r) return tl::unexpected(r.error());
    out = std::move(*r);
    return {};
}

}  // namespace

tl::expected<db::DeviceSampleRow, std::string> JsonReader<db::DeviceSampleRow>::read(
    const Json& v) {
    db::DeviceSampleRow row;
    // A key's index here picks its case in field below; index 5, recordedAt, is the default case.
    static constexpr const char* kKeys[] = {"deviceId", "incremental", "todayCount",
                                            "synced",   "speed",       "recordedAt"};
    auto field = [&](std::size_t k, const Json& value) -> tl::expected<void, std::string> {
        switch (k) {
            case 0:
                return into(value, row.device_id);
            case 1:
                return into(value, row.incremental);
            case 2:
                return into(value, row.today_count);
            case 3:
                return into(value, row.synced);
            case 4:
                return into(value, row.speed);
            default:
                return into(value, row.recorded_at);
        }
    };
    if (v.is_object()) {
        bool seen[6] = {};
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t k = 0; k < 6; ++k) {
                if (it.key() != kKeys[k]) continue;
                if (auto r = field(k, it.value()); !r) return tl::unexpected(r.error());
                seen[k] = true;
            }
        }
        // Missing keys are checked in declaration order: with both speed and recordedAt absent,
        // the error names speed.
        for (std::size_t k = 0; k < 6; ++k)
            if (!seen[k]) return tl::unexpected(missing_field(kKeys[k]));
        return row;
    }
    if (v.is_array()) {
        for (std::size_t k = 0; k < 6; ++k) {
            // Elements are read before the length is judged: a four-element array whose elements
            // are all valid reads four fields, then fails at k = 4 with "invalid length 4", while
            // a bad first element reports its type error instead.
            if (k >= v.size())
                return tl::unexpected(
                    invalid_length(v.size(), "struct DeviceSampleRow with 6 elements"));
            if (auto r = field(k, v[k]); !r) return tl::unexpected(r.error());
        }
        // A seven-element array has all six fields read first and then fails with length 7.
        if (v.size() > 6)
            return tl::unexpected(invalid_length(v.size(), "fewer elements in array"));
        return row;
    }
    return tl::unexpected(invalid_type(v, "struct DeviceSampleRow"));
}

tl::expected<db::ExportFilter, std::string> JsonReader<db::ExportFilter>::read(const Json& v) {
    using Kind = db::ExportFilter::Kind;
    if (!v.is_object() && !v.is_array())
        return tl::unexpected(invalid_type(v, "internally tagged enum ExportFilter"));
    const Json* tag = nullptr;
    if (v.is_object()) {
        auto it = v.find("kind");
        if (it != v.end()) tag = &*it;
    } else if (!v.empty()) {
        // For an array the tag is element 0; an empty array leaves tag null and reports the
        // missing kind.
        tag = &v[0];
    }
    if (tag == nullptr) return tl::unexpected(missing_field("kind"));
    if (!tag->is_string()) return tl::unexpected(invalid_type(*tag, "variant identifier"));
    const auto& kind = tag->get_ref<const std::string&>();
    db::ExportFilter f;
    // All requires no fields, so ["all"] is accepted and ["all", "x"] fails with length 1; an
    // object tagged all ignores its other keys.
    std::vector<const char*> fields;
    const char* short_text = nullptr;
    if (kind == "all") {
        f.kind = Kind::All;
    } else if (kind == "single") {
        f.kind = Kind::Single;
        fields = {"date"};
        short_text = "struct variant ExportFilter::Single with 1 element";
    } else if (kind == "range") {
        f.kind = Kind::Range;
        fields = {"from", "to"};
        short_text = "struct variant ExportFilter::Range with 2 elements";
    } else {
        return tl::unexpected(
            fmt::format("unknown variant `{}`, expected one of `all`, "
                        "`single`, `range`",
                        kind));
    }
    std::vector<std::string> values(fields.size());
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (it.key() != fields[k]) continue;
                if (auto r = into(it.value(), values[k]); !r) return tl::unexpected(r.error());
                seen[k] = true;
            }
        }
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (!seen[k]) return tl::unexpected(missing_field(fields[k]));
    } else {
        // The tag is not counted: ["range", "a"] gives given = 1, so k = 1 fails with length 1 and
        // the Range text.
        const std::size_t given = v.size() - 1;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (k >= given) return tl::unexpected(invalid_length(given, short_text));
            if (auto r = into(v[k + 1], values[k]); !r) return tl::unexpected(r.error());
        }
        if (given > fields.size())
            return tl::unexpected(invalid_length(given, "fewer elements in array"));
    }
    // Single stores its one date as both from and to; All leaves both empty.
    if (f.kind == Kind::Single) {
        f.from = values[0];
        f.to = values[0];
    } else if (f.kind == Kind::Range) {
        f.from = values[0];
        f.to = values[1];
    }
    return f;
}

// In object form only filter is required; deviceIds stays empty and mergeByHour false when those
// keys are absent.
tl::expected<db::ExportDevicesArgs, std::string> JsonReader<db::ExportDevicesArgs>::read(
    const Json& v) {
    db::ExportDevicesArgs args;
    static constexpr const char* kKeys[] = {"filter", "deviceIds", "mergeByHour"};
    auto field = [&](std::size_t k, const Json& value) -> tl::expected<void, std::string> {
        switch (k) {
            case 0:
                return into(value, args.filter);
            case 1:
                return into(value, args.device_ids);
            default:
                return into(value, args.merge_by_hour);
        }
    };
    if (v.is_object()) {
        bool seen_filter = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t k = 0; k < 3; ++k) {
                if (it.key() != kKeys[k]) continue;
                if (auto r = field(k, it.value()); !r) return tl::unexpected(r.error());
                if (k == 0) seen_filter = true;
            }
        }
        if (!seen_filter) return tl::unexpected(missing_field("filter"));
        return args;
    }
    if (v.is_array()) {
        // An array of two or three elements is accepted; with two, merge_by_hour stays false. A
        // one-element array reads its filter and then fails with length 1.
        for (std::size_t k = 0; k < 3 && k < v.size(); ++k)
            if (auto r = field(k, v[k]); !r) return tl::unexpected(r.error());
        if (v.size() < 2)
            return tl::unexpected(
                invalid_length(v.size(), "struct ExportDevicesArgs with 3 elements"));
        if (v.size() > 3)
            return tl::unexpected(invalid_length(v.size(), "fewer elements in array"));
        return args;
    }
    return tl::unexpected(invalid_type(v, "struct ExportDevicesArgs"));
}

tl::expected<db::SaveChartPngArgs, std::string> JsonReader<db::SaveChartPngArgs>::read(
    const Json& v) {
    db::SaveChartPngArgs args;
    if (v.is_object()) {
        bool seen[2] = {};
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "pngBase64") {
                if (auto r = into(it.value(), args.png_base64); !r)
                    return tl::unexpected(r.error());
                seen[0] = true;
            } else if (it.key() == "defaultFileName") {
                if (auto r = into(it.value(), args.default_file_name); !r)
                    return tl::unexpected(r.error());
                seen[1] = true;
            }
        }
        if (!seen[0]) return tl::unexpected(missing_field("pngBase64"));
        if (!seen[1]) return tl::unexpected(missing_field("defaultFileName"));
        return args;
    }
    if (v.is_array()) {
        // Unlike the other readers, the length is checked before any element is read, and only
        // exactly two elements pass.
        if (v.size() != 2)
            return tl::unexpected(
                invalid_length(v.size(), "struct SaveChartPngArgs with 2 elements"));
        if (auto r = into(v[0], args.png_base64); !r) return tl::unexpected(r.error());
        if (auto r = into(v[1], args.default_file_name); !r) return tl::unexpected(r.error());
        return args;
    }
    return tl::unexpected(invalid_type(v, "struct SaveChartPngArgs"));
}

}  // namespace corvalt
