/*
 * Tests the CSV export commands end to end. Rows go into the live or demo sample table, a
 * FakeDialog supplies the target path, and the written bytes are compared as a BOM, a header line
 * and CRLF-separated rows. The tests cover quoting and formula defusing, speed rounding, the
 * hourly merge, row order, date and device filters, argument decoding errors, cancelling, failing
 * writes, and whether the database lock is still held while the dialog is open. Small unit tests
 * of the IN-clause builder and csv_quote_fields follow.
 */
#include <sys/resource.h>

#include <csignal>
#include <future>

#include "fixture.h"

namespace corvalt::db::test {
namespace {

// The UTF-8 byte order mark; every exported file starts with it.
const std::string kBom = "\xEF\xBB\xBF";
// The six comma-separated column titles; lines() strips this text and the CRLF that follows it.
const std::string kHeader = "时间,设备名称,设备ID,增量圈数,当天圈数,速度";
// The exact error the live export answers when the filter selects no rows; kDemoNoRows is the demo
// command's counterpart.
const std::string kNoRows =
    "导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间隔一致）；所选"
    "日期必须与库中记录的日期匹配。";
const std::string kDemoNoRows =
    "演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。";

// By default, each export in these tests is answered with out.csv inside the temporary directory.
struct Export : StorageFixture {
    fs::path target;
    void SetUp() override {
        StorageFixture::SetUp();
        target = dir.path() / "out.csv";
        dialog->answer = target;
    }
    // Inserts one sample by SQL with an explicit sample_id and synced = 1. Any table other than
    // the live samples table is written through the demo connection.
    void put(int id, const std::string& device, long long inc, long long today, double speed,
             const std::string& at, const char* table = "tallo_device_samples") {
        const std::string sql = fmt::format(
            "INSERT INTO {} (sample_id, device_id, incremental, today_count, synced, speed, "
            "recorded_at) VALUES ({}, '{}', {}, {}, 1, {}, '{}')",
            table, id, device, inc, today, speed, at);
        if (std::string(table) == "tallo_device_samples")
            live_exec(sql);
        else
            demo_exec(sql);
    }
    // The exported file's lines after the header, or the error.
    std::string lines(const std::string& args, const char* command = "export_devices_save_as") {
        // Removing the file first ensures the bytes read below come from this call.
        fs::remove(target);
        auto r = call(command, "{\"args\":" + args + "}");
        if (!r) return "ERR:" + r.error();
        EXPECT_EQ(*r, Json(target.string()));
        const std::string file = read_file(target);
        const std::string head = kBom + kHeader;
        EXPECT_EQ(file.substr(0, head.size()), head);
        // Skips the header and its two-byte CRLF; a file holding only the header yields "".
        return file.size() > head.size() + 2 ? file.substr(head.size() + 2) : "";
    }
};

// At the same time, dev-a's row comes before dev-b's. The name cell shows the stored name
// "Kitchen" or falls back to the id, and speeds are written with two decimals (3.14159 becomes
// 3.14).
TEST_F(Export, FileBytesAndDialogRequest) {
    put(1, "dev-b", 30, 480, 3.14159, "2025-03-07 09:10:00");
    put(2, "dev-a", 0, 0, 0, "2025-03-07 09:10:00");
    ASSERT_TRUE(persist_device_display_name(*db, "dev-b", "Kitchen"));
    auto r = call("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(target.string()));
    EXPECT_EQ(read_file(target), kBom + kHeader +
                                     "\r\n2025-03-07 09:10:00,dev-a,dev-a,0,0,0.00"
                                     "\r\n2025-03-07 09:10:00,Kitchen,dev-b,30,480,3.14");
    // Exactly one dialog request is made, carrying the live export's title, CSV filter and default
    // file name.
    ASSERT_EQ(dialog->requests.size(), 1u);
    EXPECT_EQ(dialog->requests[0].title, "导出采集数据（明细）");
    EXPECT_EQ(dialog->requests[0].filter_name, "CSV");
    EXPECT_EQ(dialog->requests[0].filter_pattern, "*.csv");
    EXPECT_EQ(dialog->requests[0].default_name, "ble-collector-export.csv");
}

TEST_F(Export, CellsAreQuotedAndFormulaCellsDefused) {
    struct Case {
        const char* name;  // profile name (null: no profile)
        const char* id;
        const char* expected;  // name cell, id cell
    };
    // A name is quoted when it holds a comma, quote, LF or CR, and inner quotes are doubled. A
    // leading =, +, @, tab or CR gets an apostrophe first and is quoted afterwards if needed. The
    // =HYPERLINK case is both prefixed and quoted. An empty stored name stays empty, but a missing
    // profile falls back to the id. An id starting with - is prefixed as well.
    const Case cases[] = {
        {"a,b", "d1", "\"a,b\",d1"},
        {"say \"hi\"", "d2", "\"say \"\"hi\"\"\",d2"},
        {"two\nlines", "d3", "\"two\nlines\",d3"},
        {"", "d4", ",d4"},
        {nullptr, "d5", "d5,d5"},
        {"=HYPERLINK(\"x\")", "d6", "\"'=HYPERLINK(\"\"x\"\")\",d6"},
        {"+1", "d7", "'+1,d7"},
        {"@cmd", "d8", "'@cmd,d8"},
        {"\tTab", "d9", "'\tTab,d9"},
        {"\rCR", "da", "\"'\rCR\",da"},
        {"plain-name", "-dev", "plain-name,'-dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Clearing before each case keeps exactly one row in the export.
        live_exec("DELETE FROM tallo_device_samples");
        put(1, c.id, 1, 1, 1, "2025-03-07 09:00:00");
        if (c.name) {
            ASSERT_TRUE(persist_device_display_name(*db, c.id, c.name));
        }
        EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})"),
                  std::string("2025-03-07 09:00:00,") + c.expected + ",1,1,1.00");
    }
}

TEST_F(Export, SpeedHasTwoDecimalsRoundedHalfToEven) {
    // 0.125 and 0.375 are exact in binary, so ties go to the even digit: 0.12 and 0.38. 2.675 is
    // stored slightly below the half and gives 2.67.
    const std::pair<double, const char*> cases[] = {
        {0, "0.00"},     {1.2, "1.20"},   {3.14159, "3.14"},   {0.125, "0.12"},
        {0.375, "0.38"}, {2.675, "2.67"}, {1e6, "1000000.00"},
    };
    for (const auto& [speed, text] : cases) {
        SCOPED_TRACE(text);
        live_exec("DELETE FROM tallo_device_samples");
        put(1, "d", 1, 1, speed, "2025-03-07 09:00:00");
        EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})"),
                  std::string("2025-03-07 09:00:00,d,d,1,1,") + text);
    }
}

TEST_F(Export, LiveRaisesNegativesAndDemoKeepsThem) {
    // Both tables get the same row. The live export raises the negative increment, today count and
    // speed to 0, while the demo export writes them unchanged.
    put(1, "d", -4, -2, -1.5, "2025-03-07 09:00:00");
    put(1, "d", -4, -2, -1.5, "2025-03-07 09:00:00", "demo_device_samples");
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})"), "2025-03-07 09:00:00,d,d,0,0,0.00");
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})", "demo_export_devices_save_as"),
              "2025-03-07 09:00:00,d,d,-4,-2,-1.50");
}

TEST_F(Export, HourlyModeMergesPerDeviceAndHour) {
    // Each cell is a device-hour bucket stamped at the start of the hour. b's 09:10 and 09:50 rows
    // add up to 72 with today count 522, and the merged speed equals the summed increments divided
    // by 60 (72/60 = 1.20, 6/60 = 0.10, 60/60 = 1.00) rather than the stored speeds. A row at
    // 10:00:00 opens the next hour.
    put(1, "b", 30, 480, 3, "2025-03-07 09:10:00");
    put(2, "b", 42, 522, 4, "2025-03-07 09:50:00");
    put(3, "a", 6, 6, 4, "2025-03-07 09:59:59");
    put(4, "a", 60, 66, 4, "2025-03-07 10:00:00");
    EXPECT_EQ(lines(R"({"filter":{"kind":"single","date":"2025-03-07"},"mergeByHour":true})"),
              "2025-03-07 09:00:00,a,a,6,6,0.10\r\n"
              "2025-03-07 09:00:00,b,b,72,522,1.20\r\n"
              "2025-03-07 10:00:00,a,a,60,66,1.00");
}

TEST_F(Export, DetailRowsByTimeThenDeviceThenArrival) {
    // At 09:00:00, device a comes first. Within b, sample_id 5 (increment 2) precedes sample_id 9
    // (increment 1) even though 9 was inserted first, so ties follow sample_id.
    put(9, "b", 1, 1, 1, "2025-03-07 09:00:00");
    put(5, "b", 2, 2, 1, "2025-03-07 09:00:00");
    put(7, "a", 3, 3, 1, "2025-03-07 09:00:00");
    put(1, "a", 4, 4, 1, "2025-03-07 09:00:01");
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"},"deviceIds":null,"mergeByHour":false})"),
              "2025-03-07 09:00:00,a,a,3,3,1.00\r\n"
              "2025-03-07 09:00:00,b,b,2,2,1.00\r\n"
              "2025-03-07 09:00:00,b,b,1,1,1.00\r\n"
              "2025-03-07 09:00:01,a,a,4,4,1.00");
}

TEST_F(Export, DateFiltersIncludeBothDayBounds) {
    put(1, "d", 1, 1, 1, "2025-03-06 23:59:59");
    put(2, "d", 2, 2, 1, "2025-03-07 00:00:00");
    put(3, "d", 3, 3, 1, "2025-03-07 23:59:59");
    put(4, "d", 4, 4, 1, "2025-03-08 00:00:00");
    put(5, "e", 5, 5, 1, "2025-03-08 12:00:00");
    struct Case {
        const char* args;
        const char* increments;  // the increment cells, joined, or the error
    };
    // A single day includes both its 00:00:00 and its 23:59:59 rows, and a range includes both end
    // days. A reversed range, a date without zero padding and an unknown device all give the
    // no-rows error. An empty deviceIds array means every device, and repeated ids select the rows
    // once. filter also decodes from a ["single", date] array, and args from a positional [filter,
    // deviceIds, mergeByHour] array.
    const Case cases[] = {
        {R"({"filter":{"kind":"single","date":"2025-03-07"}})", "2,3"},
        {R"({"filter":["single","2025-03-07"]})", "2,3"},
        {R"({"filter":{"kind":"range","from":"2025-03-07","to":"2025-03-08"}})", "2,3,4,5"},
        {R"({"filter":{"kind":"range","from":"2025-03-08","to":"2025-03-07"}})", nullptr},
        {R"({"filter":{"kind":"single","date":"2025-3-7"}})", nullptr},
        {R"({"filter":{"kind":"all"},"deviceIds":[]})", "1,2,3,4,5"},
        {R"({"filter":{"kind":"all"},"deviceIds":["e","e"]})", "5"},
        {R"({"filter":{"kind":"range","from":"2025-03-08","to":"2025-03-08"},"deviceIds":["d"]})",
         "4"},
        {R"({"filter":{"kind":"all"},"deviceIds":["nobody"]})", nullptr},
        {R"([{"kind":"all"},["e"]])", "5"},
        {R"([{"kind":"all"},null,true])", "1,2,3,4,5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        dialog->requests.clear();
        const std::string out = lines(c.args);
        // An empty selection fails before the dialog opens, so no request is recorded and no file
        // exists.
        if (!c.increments) {
            EXPECT_EQ(out, "ERR:" + kNoRows);
            EXPECT_TRUE(dialog->requests.empty());
            EXPECT_FALSE(fs::exists(target));
            continue;
        }
        std::string got;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find("\r\n", start);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            // time,name,id,increment,...
            std::size_t p = 0;
            // Skips three commas to reach the fourth cell, the increment.
            for (int k = 0; k < 3; ++k) p = line.find(',', p) + 1;
            got += (got.empty() ? "" : ",") + line.substr(p, line.find(',', p) - p);
            // Adding 2 steps over the CRLF; the last line ends at the string's end.
            start = end + 2;
        }
        EXPECT_EQ(got, c.increments);
    }
}

TEST_F(Export, ArgumentErrorsNameTheFault) {
    const std::string p = "ERR:invalid args `args` for command `export_devices_save_as`: ";
    // Each malformed args value gets its own decoding message naming the field, the expected type
    // or the expected array length. A missing args key has a separate message.
    const std::pair<const char*, std::string> cases[] = {
        {"{}", "ERR:command export_devices_save_as missing required key args"},
        {R"({"args":{}})", p + "missing field `filter`"},
        {R"({"args":"all"})",
         p + "invalid type: string \"all\", expected struct ExportDevicesArgs"},
        {R"({"args":{"filter":{"kind":"all"},"mergeByHour":"yes"}})",
         p + "invalid type: string \"yes\", expected a boolean"},
        {R"({"args":{"filter":{"kind":"all"},"deviceIds":"a"}})",
         p + "invalid type: string \"a\", expected a sequence"},
        {R"({"args":{"filter":{"kind":"all"},"deviceIds":[1]}})",
         p + "invalid type: integer `1`, expected a string"},
        {R"({"args":{"filter":"all"}})",
         p + "invalid type: string \"all\", expected internally tagged enum ExportFilter"},
        {R"({"args":{"filter":{}}})", p + "missing field `kind`"},
        {R"({"args":{"filter":[]}})", p + "missing field `kind`"},
        {R"({"args":{"filter":{"kind":1}}})",
         p + "invalid type: integer `1`, expected variant identifier"},
        {R"({"args":{"filter":{"kind":"week"}}})",
         p + "unknown variant `week`, expected one of `all`, `single`, `range`"},
        {R"({"args":{"filter":{"kind":"single"}}})", p + "missing field `date`"},
        {R"({"args":{"filter":{"kind":"single","date":5}}})",
         p + "invalid type: integer `5`, expected a string"},
        {R"({"args":{"filter":{"kind":"range","from":"2025-03-07"}}})", p + "missing field `to`"},
        {R"({"args":{"filter":{"kind":"range","to":"2025-03-07"}}})", p + "missing field `from`"},
        {R"({"args":[{"kind":"all"}]})",
         p + "invalid length 1, expected struct ExportDevicesArgs with 3 elements"},
        {R"({"args":[{"kind":"all"},null,false,1]})",
         p + "invalid length 4, expected fewer elements in array"},
        {R"({"args":{"filter":["single"]}})",
         p + "invalid length 0, expected struct variant ExportFilter::Single with 1 element"},
        {R"({"args":{"filter":["range","2025-03-07"]}})",
         p + "invalid length 1, expected struct variant ExportFilter::Range with 2 elements"},
    };
    // A row exists, so every failure below comes from decoding, not from an empty selection.
    put(1, "d", 1, 1, 1, "2025-03-07 09:00:00");
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(answer("export_devices_save_as", args), expected);
    }
    // No case reaches the dialog, and the demo command's message names its own command.
    EXPECT_TRUE(dialog->requests.empty());
    EXPECT_EQ(answer("demo_export_devices_save_as", R"({"args":{}})"),
              "ERR:invalid args `args` for command `demo_export_devices_save_as`: missing field "
              "`filter`");
}

TEST_F(Export, CancelWritesNothingAndAnExistingFileIsReplaced) {
    put(1, "d", 1, 1, 1, "2025-03-07 09:00:00");
    // With no dialog answer (a cancel), the command answers null and writes no file.
    dialog->answer.reset();
    EXPECT_EQ(answer("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})"), "null");
    EXPECT_FALSE(fs::exists(target));

    dialog->answer = target;
    // The older, longer file is replaced completely: only the new short content remains.
    write_file(target, std::string(5000, 'x'));
    EXPECT_EQ(answer("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})"),
              to_json_text(Json(target.string())));
    EXPECT_EQ(read_file(target), kBom + kHeader + "\r\n2025-03-07 09:00:00,d,d,1,1,1.00");
    // No temporary file is left beside it.
    std::size_t entries = 0;
    // The export leaves no entry whose name contains ".tmp-" in the folder.
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0u);
}

TEST_F(Export, FailedWriteKeepsTheExistingFile) {
    put(1, "d", 1, 1, 1, "2025-03-07 09:00:00");
    const std::string before(40, 'k');
    write_file(target, before);
    // A file-size limit makes the write fail part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = call("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})");
    // The limit is restored before any assertion can leave the test early, so later tests can
    // write freely.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    // The older file survives the failed export intact, and no ".tmp-" entry remains.
    EXPECT_EQ(read_file(target), before);
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A target inside a folder that does not exist fails with the OS error; the folder is not
    // created.
    dialog->answer = dir.path() / "missing-folder" / "x.csv";
    EXPECT_EQ(answer("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})"),
              "ERR:No such file or directory (os error 2)");
}

TEST_F(Export, LockIsReleasedBeforeTheDialogOpens) {
    put(1, "d", 1, 1, 1, "2025-03-07 09:00:00");
    // If the export held the database lock during ask, the store on the other thread would block
    // until the 30-second wait ran out, leaving stored_while_open false.
    struct Probe : platform::SaveDialog {
        DbState* db;
        std::future<bool> store;
        bool stored_while_open = false;
        std::optional<fs::path> ask(const platform::SaveDialogRequest&) override {
            // Another thread stores a name while the dialog is open, as the BLE service may.
            store = std::async(std::launch::async, [this] {
                return static_cast<bool>(persist_device_display_name(*db, "d", "While open"));
            });
            // A generous guard, no timing assertion: a lock held across the dialog fails the
            // test here, and the store still ends once the export lets go of the lock.
            stored_while_open =
                store.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            // Answering as a cancel makes the export return null once the store has finished.
            return std::nullopt;
        }
    };
    Probe probe;
    // The probe borrows the fixture's database, which outlives the probe.
    probe.db = db.get();
    // Called directly with default arguments; the row added above lets the export get as far as
    // the dialog.
    EXPECT_EQ(export_devices_save_as(*db, kLive, ExportDevicesArgs{}, probe).value(),
              Json(nullptr));
    EXPECT_TRUE(probe.stored_while_open);
    ASSERT_TRUE(probe.store.valid());
    EXPECT_TRUE(probe.store.get());
    EXPECT_EQ(lookup_device_name(*db, "d"), "While open");
}

TEST_F(Export, DemoExportHasItsOwnTextsAndTables) {
    // An empty demo database answers the demo's own no-rows text.
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})", "demo_export_devices_save_as"),
              "ERR:" + kDemoNoRows);
    put(1, "demo-x", 7, 9, 7, "2025-03-07 01:00:00", "demo_device_samples");
    // The stored demo name contains a comma, so its cell is quoted in the output.
    demo_exec("INSERT INTO demo_device_profiles VALUES ('demo-x', '演示,设备', 'now')");
    dialog->requests.clear();
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})", "demo_export_devices_save_as"),
              "2025-03-07 01:00:00,\"演示,设备\",demo-x,7,9,7.00");
    ASSERT_EQ(dialog->requests.size(), 1u);
    // The demo export opens the dialog with its own title and default file name.
    EXPECT_EQ(dialog->requests[0].title, "导出演示库采集数据（明细）");
    EXPECT_EQ(dialog->requests[0].default_name, "ble-collector-demo-export.csv");
    // The live database has no rows: its own text.
    EXPECT_EQ(lines(R"({"filter":{"kind":"all"}})"), "ERR:" + kNoRows);
}

TEST_F(Export, PoisonedLockAndBadRows) {
    // The text 'fast' in the speed column fails the whole export with an error naming that column,
    // before any dialog opens.
    live_exec(
        "INSERT INTO tallo_device_samples (device_id, incremental, today_count, speed, "
        "recorded_at) VALUES ('d', 1, 1, 'fast', '2025-03-07 09:00:00')");
    EXPECT_EQ(answer("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})"),
              "ERR:Invalid column type Text at index: 5, name: speed");
    EXPECT_TRUE(dialog->requests.empty());
    db->poison();
    EXPECT_EQ(answer("export_devices_save_as", R"({"args":{"filter":{"kind":"all"}}})"),
              "ERR:poisoned lock: another task failed inside");
}

TEST(InClause, PlaceholdersFollowTheIds) {
    // No ids, or an empty list, adds no filter text at all.
    EXPECT_EQ(build_device_id_in_clause(std::nullopt).text, "");
    EXPECT_EQ(build_device_id_in_clause(std::vector<std::string>{}).text, "");
    // Each id gets its own placeholder, duplicates included, and the text starts with " AND
    // s.device_id", ready to append to a query that aliases the samples table as s.
    auto c = build_device_id_in_clause(std::vector<std::string>{"a", "b", "a"});
    EXPECT_EQ(c.text, " AND s.device_id IN (?, ?, ?)");
    EXPECT_EQ(c.params, (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace corvalt::db::test

namespace corvalt::db::test {
namespace {

TEST(CsvQuoting, OnlyCellsThatNeedItAreQuoted) {
    // Only cells holding a comma, quote, LF or CR are quoted, with inner quotes doubled; empty
    // cells and surrounding spaces are left unchanged.
    EXPECT_EQ(csv_quote_fields({"plain", "a,b", "q\"q", "l\nf", "c\rr", "", " sp "}),
              (std::vector<std::string>{"plain", "\"a,b\"", "\"q\"\"q\"", "\"l\nf\"", "\"c\rr\"",
                                        "", " sp "}));
}

}  // namespace
}  // namespace corvalt::db::test
