/*
 * Builds a fixed demo dataset from hashing alone. Each device index yields its parameters, each
 * day yields sorted sets of night and daytime offsets, and each offset yields a value drawn from a
 * mixture of distributions. Every draw is keyed by device, day, position and time through
 * demo_mix64, so every run produces the same samples. Increments add to a running per-device
 * total, and one more increment is added between days without a sample of its own.
 */
#include "demo_db/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

namespace corvalt::demo {
namespace {

constexpr double kTwoPi = 6.283185307179586;

std::uint64_t mix(std::uint64_t x) { return demo_mix64(x); }

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return std::min(std::max(v, lo), hi);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

double night_value(const DeviceParams& p, std::uint64_t s1, std::uint64_t s2, std::uint64_t s3,
                   std::uint64_t s4) {
    const double u = uniform(s1);
    // The branches are taken 56%, 30%, 10.8% and 3.2% of the time, and p.p1 raises the two most
    // common ones. The caller floors the result and clamps it to 6..380.
    if (u < 0.56) return std::fma(normal(s2, s3), 14.2, 52 * uniform(s4)) + p.p1;
    if (u < 0.86) return std::fma(p.p1, 1.22, 94 * uniform(s2)) + normal(s3, s4) * 20.5;
    if (u < 0.968) return normal(s3, s4) * 34 + (uniform(s2) * 205 + 58);
    return std::min(std::max(normal(s3, s4), -3.8), 3.8) * 6.8 + (uniform(s2) * 28.5 + 8.5);
}

double day_value(const DeviceParams& p, std::uint64_t s1, std::uint64_t s2, std::uint64_t s3,
                 std::uint64_t s4) {
    // The weights are 70%, 23% and 7%. base is uniform over a band starting at p.p3, p.p2 or 32,
    // and sigma times a standard normal is added; the caller clamps the result to 4..168.
    const double u = uniform(s1);
    double base, sigma;
    if (u < 0.7) {
        base = uniform(s2) * 58 + p.p3;
        sigma = 11;
    } else if (u < 0.93) {
        base = uniform(s2) * 82 + p.p2;
        sigma = 17.5;
    } else {
        base = uniform(s2) * 102 + 32;
        sigma = 21;
    }
    return base + sigma * normal(s3, s4);
}

struct Chain {
    std::uint64_t s1, s2, s3, s4;
};
Chain chain(std::uint64_t x0) {
    const std::uint64_t s0 = mix(x0);
    Chain c;
    // Each seed mixes the previous one plus one, so a single key x0 gives four distinct inputs.
    c.s1 = mix(s0 + 1);
    c.s2 = mix(c.s1 + 1);
    c.s3 = mix(c.s2 + 1);
    c.s4 = mix(c.s3 + 1);
    return c;
}

}  // namespace

std::uint64_t demo_mix64(std::uint64_t x) {
    const std::uint64_t y = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
    const std::uint64_t z = y ^ (y >> 31) ^ (y >> 33);
    return z * 0xc4ceb9fe1a85ec53ULL;
}

double uniform(std::uint64_t x) {
    // The clamp keeps the log in normal away from zero and keeps the value below one.
    const double u = static_cast<double>(x) * 5.421010862427522e-20;
    return std::min(std::max(u, 1e-12), 0.999999999999);
}

double normal(std::uint64_t a, std::uint64_t b) {
    return std::sqrt(std::log(uniform(a)) * -2.0) * std::cos(uniform(b) * kTwoPi);
}

NightOffsets demo_night_offsets(std::uint64_t state, std::size_t count, std::int64_t shift) {
    // Each attempt picks m from one of four shapes (28%, 34%, 26%, 12%), multiplies it by 3600000
    // (or uses 14346000 above 3.985), adds the clamped shift and a jitter, and clamps. For m =
    // 1.0, shift 0 and uniform(c) = 0.75: base 3600000, jitter 95000, offset 3695000.
    const std::int64_t w = clamp64(shift, -1650000, 1650000);
    std::set<std::int64_t> set;
    std::size_t attempts = 0;
    // The set drops duplicates and keeps offsets sorted. Attempts are capped at 400 per requested
    // offset, after which uniform draws fill the rest, so exactly count offsets come back; for
    // count 0, state is returned unchanged.
    while (set.size() < count && attempts < 400 * count) {
        const std::uint64_t d = mix(state + 1);
        const std::uint64_t f = mix(d + 1);
        const double l = uniform(d);
        const double b = uniform(f);
        double m;
        std::uint64_t cur;
        if (l < 0.28) {
            m = 2.25 * std::pow(b, 1.38) + 0.02;
            cur = f;
        } else if (l < 0.62) {
            const std::uint64_t o = mix(f + 1);
            const std::uint64_t r = mix(o + 1);
            m = std::fma(normal(o, r), 1.05, -0.12) + 0.72;
            cur = r;
        } else if (l < 0.88) {
            const std::uint64_t o = mix(f + 1);
            const std::uint64_t r = mix(o + 1);
            m = std::fma(normal(o, r), 0.52, -0.04) + 2.45;
            cur = r;
        } else {
            m = std::fma(b, 3.92, 0.05);
            cur = f;
        }
        const std::uint64_t c = mix(cur + 1);
        // state advances with every attempt and is returned, so the caller can carry the chain on
        // into the daytime draws.
        state = c;
        const double h = std::max(m, 0.01);
        const std::int64_t base = h > 3.985 ? 14346000 : std::llround(h * 3600000);
        const std::int64_t a = clamp64(base + w, 520, 14391200);
        const auto jitter = static_cast<std::int64_t>(std::trunc((uniform(c) - 0.5) * 380000));
        set.insert(clamp64(a + jitter, 520, 14391200));
        ++attempts;
    }
    while (set.size() < count) {
        state = mix(state + 1);
        const auto t = static_cast<std::int64_t>(std::trunc(uniform(state) * 14390640)) + 760;
        set.insert(clamp64(t, 520, 14391400));
    }
    return {std::vector<std::int64_t>(set.begin(), set.end()), state};
}

std::vector<std::int64_t> demo_day_offsets(std::uint64_t state, std::size_t count) {
    std::set<std::int64_t> set;
    // There is no attempt cap here; the loop runs until count distinct offsets exist. The lower
    // clamp of 14401600 lies above every night offset (at most 14391400), so the two sets never
    // overlap within a day.
    while (set.size() < count) {
        const std::uint64_t d = mix(state + 1);
        const std::uint64_t c = mix(d + 1);
        state = c;
        std::int64_t t = static_cast<std::int64_t>(std::floor(uniform(d) * 71986900)) + 14401600 +
                         static_cast<std::int64_t>(std::trunc((uniform(c) - 0.5) * 145000));
        set.insert(clamp64(t, 14401600, 86388500));
    }
    return {set.begin(), set.end()};
}

DeviceParams device_params(unsigned index) {
    const std::uint64_t i = index;
    DeviceParams p{};
    const std::uint64_t h1 = mix(i + 11);
    // Ranges: start_total 120..848, shift −1658000..1658000 (later clamped to ±1650000), e
    // 22..148, f 115..355, and g 18..88.
    p.start_total = static_cast<std::int64_t>((h1 % 90) + ((h1 >> 17) % 640) + 120);
    p.h2 = mix((i * 0x1bd5b7dde02020ULL) ^ 0x881);
    const std::uint64_t h3 = mix(p.h2 ^ (913 * i));
    p.shift =
        std::min<std::int64_t>(
            std::max<std::int64_t>(420 * static_cast<std::int64_t>(h3 % 7901), 1000), 3317000) -
        1659000;
    const std::uint64_t h4 = mix(p.h2 ^ i);
    p.e = (((31 * i) % 199) + (h4 % 251)) % 127 + 22;
    p.f = (p.h2 % 241) + 115;
    const std::uint64_t h5 = mix(p.h2 ^ (997 * i));
    p.g = (((h5 % 79) + 28) % 71) + 18;
    p.p1 = static_cast<double>(p.e) * 0.38 + static_cast<double>(p.f) * 0.42;
    p.p2 = static_cast<double>(p.g) * 0.65;
    p.p3 = static_cast<double>(p.g) * 0.42;
    p.s1 = p.h2 ^ 0xaa993344bbecdeefULL ^ (511 * i);
    return p;
}

std::vector<DemoSample> generate_samples(std::vector<std::vector<DaySummary>>* days) {
    std::vector<DemoSample> out;
    if (days) days->assign(kDeviceCount, {});
    for (unsigned idx = 0; idx < kDeviceCount; ++idx) {
        const std::uint64_t i = idx;
        const DeviceParams p = device_params(idx);
        std::int64_t total = p.start_total;
        auto write = [&](std::int64_t increment, std::int64_t day_start, std::int64_t t) {
            // The increment is added before the sample is stored, so each total already includes
            // its own increment; saturating_add pins the total at the int64 limits instead of
            // wrapping.
            total = saturating_add(total, increment);
            out.push_back({idx, increment, total, day_start + t});
        };
        for (std::uint64_t d = 0; d < static_cast<std::uint64_t>(kDayCount); ++d) {
            const std::int64_t day_start = static_cast<std::int64_t>(d) * 86400000;
            const std::uint64_t h6 = mix(((997 * d) + (i << 41)) ^ std::rotl(p.h2, 3));
            const std::uint64_t h7 =
                mix(std::rotl(p.h2, static_cast<int>(d)) ^ 0x9e3779b97f4a7c15ULL ^ h6);
            // The sum runs from 48 to 132 before the cap, so each day has 48..96 night samples;
            // the daytime count below is 4..13.
            const std::size_t night_count = static_cast<std::size_t>(std::min<std::uint64_t>(
                96, 48 + ((((p.h2 + 913 * d) >> 9) & 4095) % 39) + (h6 % 47)));
            const NightOffsets night = demo_night_offsets(h7, night_count, p.shift);
            for (std::size_t k = 0; k < night.offsets.size(); ++k) {
                const std::int64_t t = night.offsets[k];
                const std::uint64_t x0 =
                    ((d << 7) ^ (i << 20)) ^ (k * 55016) ^ mix(static_cast<std::uint64_t>(t));
                const Chain c = chain(x0);
                const double v = night_value(p, c.s1, c.s2, c.s3, c.s4);
                write(clamp64(static_cast<std::int64_t>(std::floor(v)), 6, 380), day_start, t);
            }
            const std::uint64_t h8 = mix(std::rotl(h6, 9) ^ (733 * i));
            const std::size_t day_count = static_cast<std::size_t>(((h8 ^ (32 * i)) % 10) + 4);
            const std::uint64_t h9 = mix(std::rotl(night.state, 3) ^ p.s1);
            const auto daytime = demo_day_offsets(h9, day_count);
            for (std::size_t k = 0; k < daytime.size(); ++k) {
                const std::int64_t t = daytime[k];
                const std::uint64_t x0 =
                    ((d << 9) ^ (i << 18)) ^ (k * 61203) ^ mix(static_cast<std::uint64_t>(t));
                const Chain c = chain(x0);
                const double v = day_value(p, c.s1, c.s2, c.s3, c.s4);
                // Every daytime offset is below 86400000, and day_start steps by that amount, so
                // each device's sample times rise strictly.
                write(clamp64(static_cast<std::int64_t>(std::floor(v)), 4, 168), day_start, t);
            }
            if (days) (*days)[idx].push_back({night_count, day_count});
            // A further 41..350 is added between days with no sample of its own, so the next day's
            // first total jumps by more than its increment.
            total = saturating_add(
                total, static_cast<std::int64_t>(std::rotl(mix((d << 20) + i), 47) % 310) + 41);
        }
    }
    return out;
}

// Numbers are one-based and zero-padded to two digits, so index 0 gives "demo-device-01"; the name
// below uses the same number.
std::string demo_device_id(unsigned index) { return fmt::format("demo-device-{:02}", index + 1); }

std::string demo_device_name(unsigned index) { return fmt::format("演示设备 #{:02}", index + 1); }

}  // namespace corvalt::demo
