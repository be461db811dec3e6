// The demo dataset: ten made-up devices with three days of samples each, dense in the
// small hours and sparse in the daytime. Everything here is pure and deterministic (fixed
// integer hashing and a counter-based chain), so a regeneration writes the same increments
// at the same offsets; only the calendar day they are laid on changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalt::demo {

inline constexpr unsigned kDeviceCount = 10;
inline constexpr int kDayCount = 3;

std::uint64_t demo_mix64(std::uint64_t x);
// A hash value as a uniform in (0, 1), clamped away from both ends.
double uniform(std::uint64_t x);
// A standard normal deviate from two hash values (Box-Muller).
double normal(std::uint64_t a, std::uint64_t b);

struct NightOffsets {
    std::vector<std::int64_t> offsets;  // ms after the day's start, ascending, distinct
    std::uint64_t state;
};
NightOffsets demo_night_offsets(std::uint64_t state, std::size_t count, std::int64_t shift);
std::vector<std::int64_t> demo_day_offsets(std::uint64_t state, std::size_t count);

struct DeviceParams {
    std::int64_t start_total;  // A at the start
    std::int64_t shift;        // B, ms
    std::uint64_t e, f, g;
    double p1, p2, p3;
    std::uint64_t h2, s1;
};
DeviceParams device_params(unsigned index);

struct DaySummary {
    std::size_t night_count;
    std::size_t day_count;
};

struct DemoSample {
    unsigned device;  // 0-based index
    std::int64_t increment;
    std::int64_t today_count;  // running total after this sample
    std::int64_t offset_ms;    // after the start instant (day d starts at d x 86400000)
};

// All samples in writing order: device by device, each day's night group then daytime group.
std::vector<DemoSample> generate_samples(std::vector<std::vector<DaySummary>>* days = nullptr);

std::string demo_device_id(unsigned index);    // demo-device-01 ...
std::string demo_device_name(unsigned index);  // 演示设备 #01 ...

}  // namespace corvalt::demo
