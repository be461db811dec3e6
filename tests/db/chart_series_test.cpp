/*
 * Checks the live and demo chart series commands. Each answer lists devices in byte order of their
 * ids, each with a display name and samples carrying an instant, a local day key and a day index.
 * The day index counts from the first stored day of all devices. Samples are stored as local time
 * texts, so results depend on the zone set by TzGuard. A text that cannot be read or localized
 * fails the whole command with an error naming it.
 */
#include "fixture.h"

namespace corvalt::db::test {
namespace {

// Reads the fields as UTC through timegm to give epoch milliseconds for comparison; for example
// 2024-03-09 05:00 UTC is 00:00 in New York.
long long utc_ms(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<long long>(timegm(&tm)) * 1000;
}

struct Chart : StorageFixture {
    // Samples go in with explicit ids so ties and bad texts can be staged.
    void put(const char* table, int id, const std::string& device, long long inc,
             const std::string& at) {
        // Formats the row straight into SQL, so an explicit id, a negative count or an unreadable
        // time text is stored exactly as given.
        const std::string sql = fmt::format(
            "INSERT INTO {} (sample_id, device_id, incremental, today_count, recorded_at) VALUES "
            "({}, '{}', {}, 0, '{}')",
            table, id, device, inc, at);
        // Only the live table goes to the live database; any other table name goes to the demo
        // one.
        if (std::string(table) == "tallo_device_samples")
            live_exec(sql);
        else
            demo_exec(sql);
    }
    void live_put(int id, const std::string& device, long long inc, const std::string& at) {
        put("tallo_device_samples", id, device, inc, at);
    }
    void demo_put(int id, const std::string& device, long long inc, const std::string& at) {
        put("demo_device_samples", id, device, inc, at);
    }
};

TEST_F(Chart, ExactJsonFormAndSelection) {
    TzGuard tz("UTC");
    EXPECT_EQ(answer("get_live_chart_series"), "[]");
    EXPECT_EQ(answer("get_live_chart_series", R"({"deviceIds":["a"]})"), "[]");

    live_put(1, "a", 5, "2024-03-01 10:00:00");
    live_put(2, "b", -4, "2024-03-03 00:00:00");
    // Stores an empty display name for "b", which comes back as is, while "a" has no stored name
    // and shows its id.
    ASSERT_TRUE(persist_device_display_name(*db, "b", ""));
    // b's -4 laps come out as 0, and its day index is 2 counted from a's 2024-03-01.
    const std::string all =
        R"([{"deviceId":"a","name":"a","samples":[{"capturedAtMs":1709287200000,"dateKey":"2024-03-01","dayIndex":0,"laps":5}]},)"
        R"({"deviceId":"b","name":"","samples":[{"capturedAtMs":1709424000000,"dateKey":"2024-03-03","dayIndex":2,"laps":0}]}])";
    // Absent, null or empty selections give all devices, duplicate ids are merged and unknown ids
    // are ignored.
    for (const char* args : {"{}", R"({"deviceIds":null})", R"({"deviceIds":[]})",
                             R"({"deviceIds":["b","a","a","zz"]})"})
        EXPECT_EQ(answer("get_live_chart_series", args), all) << args;
    // The first day is that of all devices, whatever is selected.
    EXPECT_EQ(
        answer("get_live_chart_series", R"({"deviceIds":["b"]})"),
        R"([{"deviceId":"b","name":"","samples":[{"capturedAtMs":1709424000000,"dateKey":"2024-03-03","dayIndex":2,"laps":0}]}])");
    EXPECT_EQ(answer("get_live_chart_series", R"({"deviceIds":["nobody"]})"), "[]");
    // A selection that is not an array is refused with a type message.
    EXPECT_EQ(answer("get_live_chart_series", R"({"deviceIds":"a"})"),
              "ERR:invalid args `deviceIds` for command `get_live_chart_series`: invalid type: "
              "string \"a\", expected a sequence");
}

TEST_F(Chart, SeriesInByteOrderAndEqualTimesInInsertionOrder) {
    TzGuard tz("UTC");
    live_put(1, "a1", 1, "2024-03-01 00:00:00");
    live_put(2, "A2", 1, "2024-03-01 00:00:00");
    live_put(3, "A10", 1, "2024-03-01 00:00:00");
    live_put(9, "A10", 7, "2024-03-01 10:00:00");
    live_put(4, "A10", 3, "2024-03-01 10:00:00");
    live_put(5, "A10", 4, "2024-03-01 09:59:59");
    auto r = call("get_live_chart_series");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    // Ids sort by bytes, so upper-case "A10" and "A2" come before "a1", and "A10" comes before
    // "A2".
    EXPECT_EQ((*r)[0]["deviceId"], "A10");
    EXPECT_EQ((*r)[1]["deviceId"], "A2");
    EXPECT_EQ((*r)[2]["deviceId"], "a1");
    std::vector<long long> laps;
    for (const auto& p : (*r)[0]["samples"]) laps.push_back(p["laps"].get<long long>());
    // By time, 00:00 (1) and 09:59:59 (4) come first. Of the two samples at 10:00, sample 4 (3
    // laps) comes before sample 9 (7 laps), although 9 was inserted first.
    EXPECT_EQ(laps, (std::vector<long long>{1, 4, 3, 7}));
}

TEST_F(Chart, DayIndexesAcrossClockChangesInADstZone) {
    TzGuard tz("America/New_York");
    live_put(1, "d", 1, "2024-03-09 00:00:00");
    live_put(2, "d", 2, "2024-03-09 23:59:59");
    live_put(3, "d", 3, "2024-03-10 03:30:00");  // first hour after the spring change
    live_put(4, "d", 4, "2024-03-10 15:00:00");
    live_put(5, "d", 5, "2024-03-11 00:00:00");
    live_put(6, "d", 6, "2024-11-03 01:30:00");  // repeated by the autumn change
    live_put(7, "d", 7, "2024-11-03 02:30:00");
    auto r = call("get_live_chart_series");
    ASSERT_TRUE(r) << r.error();
    const Json& s = (*r)[0]["samples"];
    ASSERT_EQ(s.size(), 7u);
    struct Expected {
        long long ms;
        const char* day;
        int index;
    };
    // New York moves from UTC-5 to UTC-4 on 2024-03-10 and back on 2024-11-03. Day indexes count
    // calendar days, not 24-hour spans: 2024-03-10 has only 23 hours, yet 2024-03-11 is still
    // index 2, and 2024-11-03 is 239 days after 2024-03-09.
    const Expected expected[] = {
        {utc_ms(2024, 3, 9, 5, 0), "2024-03-09", 0},
        {utc_ms(2024, 3, 10, 4, 59) + 59000, "2024-03-09", 0},
        {utc_ms(2024, 3, 10, 7, 30), "2024-03-10", 1},
        {utc_ms(2024, 3, 10, 19, 0), "2024-03-10", 1},
        {utc_ms(2024, 3, 11, 4, 0), "2024-03-11", 2},
        {utc_ms(2024, 11, 3, 5, 30), "2024-11-03", 239},  // the earlier of 05:30 and 06:30 UTC
        {utc_ms(2024, 11, 3, 7, 30), "2024-11-03", 239},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i]["capturedAtMs"].get<long long>(), expected[i].ms);
        EXPECT_EQ(s[i]["dateKey"], expected[i].day);
        EXPECT_EQ(s[i]["dayIndex"], expected[i].index);
    }
}

TEST_F(Chart, SkippedLocalTimeFailsTheChart) {
    TzGuard tz("America/New_York");
    live_put(1, "d", 1, "2024-03-10 01:59:59");
    live_put(2, "d", 1, "2024-03-10 02:30:00");
    demo_put(1, "d", 1, "2024-03-10 02:30:00");
    // 02:30 does not exist on 2024-03-10 in New York, so no instant can be chosen, while 01:59:59
    // passes. Each command names the text in its own fixed message.
    EXPECT_EQ(answer("get_live_chart_series"), "ERR:实盘记录时间本地化失败：2024-03-10 02:30:00");
    EXPECT_EQ(answer("demo_get_chart_series"), "ERR:演示数据时间本地化失败：2024-03-10 02:30:00");
}

TEST_F(Chart, UnreadableTimeTextsNameTheFault) {
    TzGuard tz("UTC");
    struct Case {
        const char* text;
        const char* description;
    };
    // Each description gives why the text is not a strict local time: a wrong character, missing
    // parts, a trailing fraction, or a date or hour out of range.
    const Case cases[] = {
        {"2024-03-09T07:05:00", "input contains invalid characters"},
        {"2024-03-09", "premature end of input"},
        {"2024-03-09 07:05", "premature end of input"},
        {"2024-03-09 07:05:00.5", "trailing input"},
        {"2024-13-09 07:05:00", "input is out of range"},
        {"2025-02-29 07:05:00", "input is out of range"},
        {"2024-03-09 24:00:00", "input is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both tables are emptied in each case, so only one good row and the bad row are read.
        live_exec("DELETE FROM tallo_device_samples");
        demo_exec("DELETE FROM demo_device_samples");
        live_put(1, "d", 1, "2024-03-01 00:00:00");
        live_put(2, "d", 1, c.text);
        demo_put(1, "d", 1, "2024-03-01 00:00:00");
        demo_put(2, "d", 1, c.text);
        EXPECT_EQ(answer("get_live_chart_series"),
                  fmt::format("ERR:实盘时间解析失败 ({}): {}", c.text, c.description));
        EXPECT_EQ(answer("demo_get_chart_series"),
                  fmt::format("ERR:时间解析失败 ({}): {}", c.text, c.description));
    }
}

TEST_F(Chart, FirstStoredDayThatCannotBeRead) {
    TzGuard tz("UTC");
    live_put(1, "d", 1, "0000junk-text");
    demo_put(1, "d", 1, "0000junk-text");
    // The first day comes from the first ten bytes of the earliest text. The live message shows
    // those bytes, and the demo message shows none.
    EXPECT_EQ(answer("get_live_chart_series"), "ERR:实盘库起始日解析失败：0000junk-t");
    EXPECT_EQ(answer("demo_get_chart_series"), "ERR:演示库起始日解析失败。");
    // Ten bytes that end inside a multi-byte character only fail the parse.
    live_exec("UPDATE tallo_device_samples SET recorded_at = '2024-03-0\xC3\xA9 00:00:00'");
    auto r = call("get_live_chart_series");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("实盘库起始日解析失败：", 0), 0u);
    // Shorter than a day key: nothing to chart.
    live_exec("UPDATE tallo_device_samples SET recorded_at = 'short'");
    // A text under ten bytes gives no first day, and so an empty chart rather than an error.
    EXPECT_EQ(answer("get_live_chart_series"), "[]");
}

TEST_F(Chart, DemoKeepsRawLapsAndCapsTheDayIndex) {
    TzGuard tz("UTC");
    demo_put(1, "demo-x", -3, "2024-03-01 00:00:00");
    demo_put(2, "demo-x", 5, "2024-03-09 00:00:00");
    demo_exec("INSERT INTO demo_device_profiles VALUES ('demo-x', 'Demo X', 'now')");
    auto r = call("demo_get_chart_series", R"({"deviceIds":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0]["name"], "Demo X");
    EXPECT_EQ((*r)[0]["samples"][0]["laps"], -3);
    // The demo keeps -3 as stored, and the sample eight days later gets day index 2, the cap.
    EXPECT_EQ((*r)[0]["samples"][1]["dayIndex"], 2);
}

TEST_F(Chart, PoisonedLockAndBadColumn) {
    live_put(1, "d", 1, "2024-03-01 00:00:00");
    live_exec("UPDATE tallo_device_samples SET incremental = 'many'");
    // The count column holds text, so reading it as a number fails with the column index and name.
    EXPECT_EQ(answer("get_live_chart_series"),
              "ERR:Invalid column type Text at index: 1, name: incremental");
    // With both locks poisoned, both commands answer with the poisoned-lock error.
    db->poison();
    demo->poison();
    EXPECT_EQ(answer("get_live_chart_series"), "ERR:poisoned lock: another task failed inside");
    EXPECT_EQ(answer("demo_get_chart_series"), "ERR:poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvalt::db::test
