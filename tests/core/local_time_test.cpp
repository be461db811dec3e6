/*
 * Checks the strict "YYYY-MM-DD HH:MM:SS" reader, the conversion of local fields to instants under
 * a zone set by TzGuard, and the formatting of instants in the local zone.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include "support/tz_guard.h"

namespace corvalt {
namespace {

using testing::TzGuard;

TEST(LocalTime, ParsesOnlyTheStrictForm) {
    EXPECT_TRUE(parse_local_time_text("2025-03-07 09:05:00"));
    EXPECT_TRUE(parse_local_time_text("2024-02-29 23:59:59"));
    // Each of these is refused: missing or extra parts, a T separator, an unpadded month, 29
    // February of a non-leap year, month 13, hour 24 and trailing text.
    for (const char* bad : {"", "2025-03-07", "2025-03-07T09:05:00", "2025-3-07 09:05:00",
                            "2025-02-29 10:00:00", "2025-13-01 00:00:00", "2025-03-07 24:00:00",
                            "2025-03-07 09:05:00Z", "2025-03-07 09:05:0x"}) {
        EXPECT_FALSE(parse_local_time_text(bad)) << bad;
    }
}

TEST(LocalTime, ClockChangesGiveNoneOrTwoInstants) {
    TzGuard zone("Europe/Berlin");
    // 2025-03-30 02:30 does not exist; 2025-10-26 02:30 happens twice.
    EXPECT_TRUE(local_fields_to_instants(*parse_local_time_text("2025-03-30 02:30:00")).empty());
    auto twice = local_fields_to_instants(*parse_local_time_text("2025-10-26 02:30:00"));
    ASSERT_EQ(twice.size(), 2u);
    // Both readings come back earliest first, one hour apart.
    EXPECT_EQ(twice[1] - twice[0], 3600);
    EXPECT_EQ(twice[0], 1761438600);  // 00:30 UTC, still summer time
    auto once = local_fields_to_instants(*parse_local_time_text("2025-07-01 12:00:00"));
    ASSERT_EQ(once.size(), 1u);
    // 12:00 summer time in Berlin is 10:00 UTC on that day.
    EXPECT_EQ(once[0], 1751364000);
}

TEST(LocalTime, FormatsInTheLocalZone) {
    TzGuard zone("Asia/Shanghai");
    auto t = std::chrono::system_clock::from_time_t(1741309500) + std::chrono::milliseconds(42);
    // 1741309500 is 01:05 UTC, which is 09:05 in Shanghai. The 42 ms are dropped here and in the
    // day key, and local_timestamp_ms keeps them as three digits.
    EXPECT_EQ(local_time_string(t), "2025-03-07 09:05:00");
    EXPECT_EQ(local_day_key(t), "2025-03-07");
    EXPECT_EQ(local_timestamp_ms(t), "2025-03-07 09:05:00.042");
}

}  // namespace
}  // namespace corvalt
