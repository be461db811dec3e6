// The argument records of the storage commands and their readers. The readers follow the
// interface's long-standing JSON conventions: an object's keys are read in the order they
// arrive and the first bad one is reported; a record may also come as an array of its
// fields; missing keys are reported after the present ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"

namespace corvalt::db {

struct DeviceSampleRow {
    std::string device_id;
    std::int64_t incremental = 0;
    std::int64_t today_count = 0;
    bool synced = false;
    double speed = 0;
    std::string recorded_at;
};

struct ExportFilter {
    enum class Kind { All, Single, Range } kind = Kind::All;
    std::string from;  // the date of Single, or the first day of Range
    std::string to;    // the date of Single, or the last day of Range
};

struct ExportDevicesArgs {
    ExportFilter filter;
    std::optional<std::vector<std::string>> device_ids;
    bool merge_by_hour = false;
};

struct SaveChartPngArgs {
    std::string png_base64;
    std::string default_file_name;
};

std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace corvalt::db

namespace corvalt {

template <>
struct JsonReader<db::DeviceSampleRow> {
    static tl::expected<db::DeviceSampleRow, std::string> read(const Json& v);
};
template <>
struct JsonReader<db::ExportFilter> {
    static tl::expected<db::ExportFilter, std::string> read(const Json& v);
};
template <>
struct JsonReader<db::ExportDevicesArgs> {
    static tl::expected<db::ExportDevicesArgs, std::string> read(const Json& v);
};
template <>
struct JsonReader<db::SaveChartPngArgs> {
    static tl::expected<db::SaveChartPngArgs, std::string> read(const Json& v);
};

}  // namespace corvalt
