/*
 * Checks the demo dataset: the generator's parameters, mixer, uniform values and sample rows
 * against fixed numbers, and demo_ensure_dataset writing them into the demo database. Generated
 * samples carry offsets in milliseconds from the first day's start. demo_ensure_dataset turns
 * these offsets into local time texts relative to the given time, under the zone set by TzGuard.
 */
#include "demo_db/generator.h"
#include "fixture.h"

namespace corvalt::db::test {
namespace {

using demo::demo_mix64;

// tm_isdst -1 lets mktime decide whether summer time applies, so noon maps to the right instant in
// any zone.
SystemTime local_noon(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(DemoGenerator, DeviceParametersOfTheFirstDevice) {
    // Fixed numbers for device 0, so any change in how they are derived shows here; p1 is compared
    // exactly as a double.
    const auto p = demo::device_params(0);
    EXPECT_EQ(p.start_total, 479);
    EXPECT_EQ(p.shift, -1286880);
    EXPECT_EQ(p.e, 140u);
    EXPECT_EQ(p.f, 310u);
    EXPECT_EQ(p.g, 50u);
    EXPECT_EQ(p.p1, 183.39999999999998);
}

TEST(DemoGenerator, MixerValues) {
    // Not MurmurHash3's fmix64 (which maps 1 to 0xb456bcfc34c2cb2c): the middle step xors
    // both shifts and there is no final xorshift.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {1, 0x37cb08a813d6c46bULL},
        {2, 0x975ef3cca7ad88d6ULL},
        {0xdeadbeefULL, 0xeeaffa02fbaee40eULL},
        {0x123456789abcdef0ULL, 0xa4205e3021f9cd17ULL},
        {~0ULL, 0xfb51aff31507e3adULL},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(demo_mix64(in), out) << std::hex << in;
}

TEST(DemoGenerator, UniformIsClampedAwayFromTheEnds) {
    // The ends are clamped: 0 gives 1e-12 instead of 0, and the largest input gives 0.999999999999
    // instead of 1. The middle input, 2^63, gives 0.5.
    EXPECT_EQ(demo::uniform(0), 1e-12);
    EXPECT_EQ(demo::uniform(~0ULL), 0.999999999999);
    EXPECT_EQ(demo::uniform(1ULL << 63), 0.5);
}

TEST(DemoGenerator, CountsAndFirstRowsMatchTheReference) {
    std::vector<std::vector<demo::DaySummary>> days;
    // The out-parameter receives per-device day summaries alongside the flat sample list.
    const auto samples = demo::generate_samples(&days);
    ASSERT_EQ(samples.size(), 2770u);
    // Device 0 covers three days.
    ASSERT_EQ(days[0].size(), 3u);
    EXPECT_EQ(days[0][0].night_count, 82u);
    EXPECT_EQ(days[0][1].night_count, 67u);
    EXPECT_EQ(days[0][2].night_count, 96u);
    EXPECT_EQ(days[0][0].day_count, 13u);
    EXPECT_EQ(days[0][1].day_count, 5u);
    EXPECT_EQ(days[0][2].day_count, 4u);
    // Every day has between 48 and 96 night rows and between 4 and 13 daytime rows.
    for (const auto& device : days)
        for (const auto& day : device) {
            EXPECT_GE(day.night_count, 48u);
            EXPECT_LE(day.night_count, 96u);
            EXPECT_GE(day.day_count, 4u);
            EXPECT_LE(day.day_count, 13u);
        }

    struct Expected {
        std::size_t index;
        std::int64_t offset, increment, today;
    };
    // Day 0 has 82 night rows, so indexes 0 to 81 are night and index 82 is the first daytime row.
    const Expected rows[] = {
        {0, 520, 195, 674},
        {1, 2003, 227, 901},
        {2, 22803, 336, 1237},
        {82, 14680430, 48, 18964},  // first daytime row of day 0
    };
    for (const auto& e : rows) {
        SCOPED_TRACE(e.index);
        EXPECT_EQ(samples[e.index].device, 0u);
        EXPECT_EQ(samples[e.index].offset_ms, e.offset);
        EXPECT_EQ(samples[e.index].increment, e.increment);
        EXPECT_EQ(samples[e.index].today_count, e.today);
    }
    // Moves to the last row that still belongs to device 0, since rows are grouped by device.
    std::size_t last = 0;
    while (last + 1 < samples.size() && samples[last + 1].device == 0) ++last;
    // 39181004 ms is 10:53:01.004 on day 2, which the ensure test below shows as "2025-03-09
    // 10:53:01".
    EXPECT_EQ(samples[last].offset_ms, 2 * 86400000LL + 39181004);
    EXPECT_EQ(samples[last].increment, 57);
    EXPECT_EQ(samples[last].today_count, 54904);
}

TEST(DemoGenerator, IncrementsStayInTheirBandsAndOffsetsAscend) {
    const auto samples = demo::generate_samples();
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const auto& s = samples[k];
        // Offsets under 14400000 ms, the first four hours of each day, are night rows, and each
        // lies at least 520 ms in.
        const std::int64_t in_day = s.offset_ms % 86400000;
        if (in_day < 14400000) {
            EXPECT_GE(s.increment, 6);
            EXPECT_LE(s.increment, 380);
            EXPECT_GE(in_day, 520);
        } else {
            EXPECT_GE(s.increment, 4);
            EXPECT_LE(s.increment, 168);
            EXPECT_LE(in_day, 86388500);
        }
        // Order is checked only between rows of the same device.
        if (k > 0 && samples[k - 1].device == s.device) {
            EXPECT_LT(samples[k - 1].offset_ms, s.offset_ms);
            EXPECT_GT(s.today_count, samples[k - 1].today_count);
        }
    }
}

struct DemoFixture : StorageFixture {};

TEST_F(DemoFixture, EnsureWritesTheDatasetOnceInTheLocalZone) {
    TzGuard tz("UTC");
    // Noon on 2025-03-09 gives three days, starting on 2025-03-07.
    auto first = demo_ensure_dataset_at(*demo, local_noon(2025, 3, 9));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(to_json_text(*first), R"({"created":true,"rows":2770,"devices":10})");

    // Every row is synced and has a speed equal to its increment.
    EXPECT_EQ(demo_query("SELECT COUNT(*), COUNT(DISTINCT device_id), MIN(synced), MAX(synced), "
                         "SUM(speed = incremental) FROM demo_device_samples"),
              (std::vector<std::vector<std::string>>{{"2770", "10", "1", "1", "2770"}}));
    // Offsets of 520, 2003 and 22803 ms show as whole seconds, with the milliseconds dropped.
    EXPECT_EQ(demo_query("SELECT device_id, incremental, today_count, recorded_at FROM "
                         "demo_device_samples ORDER BY sample_id LIMIT 3"),
              (std::vector<std::vector<std::string>>{
                  {"demo-device-01", "195", "674", "2025-03-07 00:00:00"},
                  {"demo-device-01", "227", "901", "2025-03-07 00:00:02"},
                  {"demo-device-01", "336", "1237", "2025-03-07 00:00:22"}}));
    EXPECT_EQ(demo_query("SELECT recorded_at, incremental, today_count FROM demo_device_samples "
                         "WHERE device_id = 'demo-device-01' ORDER BY sample_id DESC LIMIT 1"),
              (std::vector<std::vector<std::string>>{{"2025-03-09 10:53:01", "57", "54904"}}));
    auto profiles = demo_query(
        "SELECT device_id, name, updated_at FROM demo_device_profiles "
        "ORDER BY device_id");
    ASSERT_EQ(profiles.size(), 10u);
    // updated_at is the time passed in.
    EXPECT_EQ(profiles[0],
              (std::vector<std::string>{"demo-device-01", "演示设备 #01", "2025-03-09 12:00:00"}));
    EXPECT_EQ(profiles[9][0], "demo-device-10");
    EXPECT_EQ(profiles[9][1], "演示设备 #10");

    // Present samples are left alone, whatever they are.
    demo_exec("DELETE FROM demo_device_samples WHERE sample_id > 1");
    // With samples present nothing is regenerated, and devices stays 10 although only one sample
    // row remains.
    EXPECT_EQ(answer("demo_ensure_dataset"), R"({"created":false,"rows":1,"devices":10})");
    EXPECT_EQ(demo_query("SELECT COUNT(*) FROM demo_device_samples")[0][0], "1");
}

TEST_F(DemoFixture, RegenerationReplacesOtherProfiles) {
    TzGuard tz("UTC");
    demo_exec("INSERT INTO demo_device_profiles VALUES ('stray', 'Stray', '2024-01-01 00:00:00')");
    ASSERT_TRUE(demo_ensure_dataset_at(*demo, local_noon(2025, 3, 9)));
    // Regeneration removes profiles that are not part of the dataset.
    EXPECT_EQ(
        demo_query("SELECT COUNT(*) FROM demo_device_profiles WHERE device_id = 'stray'")[0][0],
        "0");
}

TEST_F(DemoFixture, DayStartsStay86400SecondsApartAcrossAClockChange) {
    // Berlin springs forward on 2025-03-30: day 2 starts at 01:00 local time.
    TzGuard tz("Europe/Berlin");
    // The first day here is 2025-03-29. Each later day starts at the first day's start plus a
    // multiple of 86400 s, not at its own local midnight.
    ASSERT_TRUE(demo_ensure_dataset_at(*demo, local_noon(2025, 3, 31)));
    auto firsts = demo_query(
        "SELECT substr(recorded_at, 1, 10), MIN(recorded_at) FROM demo_device_samples WHERE "
        "device_id = 'demo-device-01' GROUP BY 1 ORDER BY 1");
    ASSERT_GE(firsts.size(), 3u);
    EXPECT_EQ(firsts[0][1], "2025-03-29 00:00:00");
    EXPECT_EQ(firsts[1][1], "2025-03-30 00:00:00");
    // 00:00 CET plus 86400 s is 01:00 CEST, so the third day's first sample (520 ms in)
    // shows 01:00:00.
    EXPECT_EQ(firsts[2][1], "2025-03-31 01:00:00");
}

TEST_F(DemoFixture, MidnightInAClockGapFailsAndKeepsEarlierData) {
    // Sao Paulo skipped 2018-11-04 00:00-01:00.
    TzGuard tz("America/Sao_Paulo");
    demo_exec("INSERT INTO demo_device_profiles VALUES ('kept', 'Kept', '2024-01-01 00:00:00')");
    // The first day would be 2018-11-04, whose midnight never existed, so ensure fails with a
    // fixed message.
    auto r = demo_ensure_dataset_at(*demo, local_noon(2018, 11, 6));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法解析本地子时（夏令时/边界）；请稍后重试。");
    // The failure leaves the earlier profile untouched.
    EXPECT_EQ(demo_query("SELECT device_id FROM demo_device_profiles"),
              (std::vector<std::vector<std::string>>{{"kept"}}));
    // The lock is usable afterwards.
    EXPECT_EQ(answer("demo_list_sample_devices"), "[]");
}

TEST_F(DemoFixture, PoisonedLockIsReported) {
    // With the demo lock poisoned, the command answers with the poisoned-lock error.
    demo->poison();
    EXPECT_EQ(answer("demo_ensure_dataset"), "ERR:poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvalt::db::test
