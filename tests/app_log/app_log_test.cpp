/*
 * Drives the application log end to end in a temporary folder, with the clock and time zone
 * controlled by the LogTest fixture. It covers the line format and day files, local-time day
 * choice, the on/off switch and its flag file, and clearing, opening and naming the log folder.
 * Unless a test moves the clock, it stands at one fixed instant, so every expected line carries
 * the same timestamp. Errors are checked by exact text: the OS message followed by "(os error N)".
 */
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "log_test_support.h"

namespace corvalt::app_log::testing {
namespace {

TEST_F(LogTest, LineFormatAndDayFileCreatedWithUmaskedMode) {
    AppLogState state = make_state();
    // The mask matters only while the day file is created: 027 removes group write and all bits
    // for others, giving the 0640 checked below.
    const mode_t old_mask = umask(027);
    write_log(state, "INFO", "application started v0.1.3");
    umask(old_mask);
    // A later instant on the same local day stays in the same file, and its milliseconds are
    // padded to three digits (7 prints as 007).
    clock.set(utc(2025, 3, 9, 14, 5, 8, 7));
    write_log(state, "WARN", "second line");

    const fs::path file = log_dir / "2025-03-09.log";
    EXPECT_EQ(read_text(file),
              "[2025-03-09 14:05:07.042] [INFO] application started v0.1.3\n"
              "[2025-03-09 14:05:08.007] [WARN] second line\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogTest, AppendsToAnExistingDayFileAndNeverTruncates) {
    fs::create_directories(log_dir);
    // Text from an earlier run must survive, so the day file is opened for appending.
    write_text(log_dir / "2025-03-09.log", "[earlier run]\n");
    AppLogState state = make_state();
    write_log(state, "INFO", "again");
    EXPECT_EQ(read_text(log_dir / "2025-03-09.log"),
              "[earlier run]\n[2025-03-09 14:05:07.042] [INFO] again\n");
}

TEST_F(LogTest, TheLocalZoneDecidesDayAndTimestamp) {
    tz.set("Asia/Shanghai");
    // UTC plus eight hours crosses midnight, so both the file name and the stamp take the next
    // local day.
    clock.set(utc(2025, 3, 9, 20, 0, 0, 5));  // 04:00 on the 10th in Shanghai
    AppLogState state = make_state();
    write_log(state, "INFO", "east");
    EXPECT_EQ(read_text(log_dir / "2025-03-10.log"), "[2025-03-10 04:00:00.005] [INFO] east\n");
}

TEST_F(LogTest, ANewDayOpensANewFile) {
    AppLogState state = make_state();
    write_log(state, "INFO", "day one");
    // The first second of the next day goes to a new file, and the old file keeps its single line.
    clock.set(utc(2025, 3, 10, 0, 0, 1));
    write_log(state, "INFO", "day two");
    EXPECT_EQ(lines_of(log_dir / "2025-03-09.log"),
              std::vector<std::string>{"[2025-03-09 14:05:07.042] [INFO] day one"});
    EXPECT_EQ(lines_of(log_dir / "2025-03-10.log"),
              std::vector<std::string>{"[2025-03-10 00:00:01.000] [INFO] day two"});
}

TEST_F(LogTest, ALineStraddlingMidnightStaysInTheOldDaysFile) {
    AppLogState state = make_state();
    // write_log reads the clock twice. The first reading, before midnight, picks the file and the
    // second stamps the line, so no next-day file appears.
    clock.queue({utc(2025, 3, 9, 23, 59, 59, 999), utc(2025, 3, 10, 0, 0, 0, 0)});
    write_log(state, "INFO", "late");
    EXPECT_EQ(read_text(log_dir / "2025-03-09.log"), "[2025-03-10 00:00:00.000] [INFO] late\n");
    EXPECT_FALSE(fs::exists(log_dir / "2025-03-10.log"));
}

TEST_F(LogTest, LoggingOffWritesNothingAndCreatesNoFolder) {
    AppLogState state = make_state();
    // The switch is checked before any directory is made.
    logging_enabled.store(false);
    write_log(state, "INFO", "hidden");
    EXPECT_FALSE(fs::exists(data_dir));
}

TEST_F(LogTest, APoisonedLockDropsTheLine) {
    AppLogState state = make_state();
    write_log(state, "INFO", "before");
    // Once the lock is poisoned, lines are dropped without any error reaching the caller.
    state.open_day().poison();
    write_log(state, "INFO", "after");
    EXPECT_EQ(lines_of(log_dir / "2025-03-09.log"),
              std::vector<std::string>{"[2025-03-09 14:05:07.042] [INFO] before"});
}

TEST_F(LogTest, UnwritableFolderOrFileIsReportedOnStandardErrorAndTheCallerGoesOn) {
    fs::create_directories(data_dir);
    // A file at the log folder's path makes directory creation fail.
    write_text(data_dir / "logs", "a file where the folder should be");
    {
        AppLogState state = make_state();
        ::testing::internal::CaptureStderr();
        write_log(state, "INFO", "lost");
        write_log(state, "INFO", "lost again");
        // Each write retries and reports again, so a failure is not remembered between lines.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[AppLog] create log dir failed: Not a directory (os error 20)\n"
                  "[AppLog] create log dir failed: Not a directory (os error 20)\n");
    }
    fs::remove(data_dir / "logs");
    // A folder with the day file's name makes the open fail while the log folder itself exists.
    fs::create_directories(log_dir / "2025-03-09.log");  // a folder with the day file's name
    AppLogState state = make_state();
    ::testing::internal::CaptureStderr();
    write_log(state, "INFO", "lost");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[AppLog] open log file failed: Is a directory (os error 21)\n");
    // Once the obstacle is gone the next line gets through.
    fs::remove(log_dir / "2025-03-09.log");
    // The failed open left nothing behind, so the first write after the obstacle is removed
    // creates the file.
    write_log(state, "INFO", "kept");
    EXPECT_EQ(read_text(log_dir / "2025-03-09.log"), "[2025-03-09 14:05:07.042] [INFO] kept\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
    AppLogState state = make_state();
    constexpr int kThreads = 8, kLines = 200;
    // 300 characters per line make torn or mixed writes likely to show, and 8 threads times 200
    // lines must yield exactly 1600 whole lines.
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                write_log(state, "INFO", "t" + std::to_string(t) + " " + payload);
        });
    for (auto& th : threads) th.join();

    const auto lines = lines_of(log_dir / "2025-03-09.log");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex shape(R"(\[2025-03-09 14:05:07\.042\] \[INFO\] t\d x{300})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

// One flag-file reading: the file's bytes, or none for no file, and the switch state that
// load_log_enabled must produce.
struct FlagCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool enabled;
};

TEST_F(LogTest, FlagFileReadings) {
    using namespace std::string_literals;
    // Only a single 0 turns logging off, with any surrounding whitespace including Unicode spaces.
    // Every other content leaves it on, as do an empty or missing file and bytes that are not
    // valid UTF-8.
    const FlagCase cases[] = {
        {"zero", "0"s, false},
        {"zero with blanks and line end", " 0\n"s, false},
        {"zero with tabs and CRLF", "\t0\r\n"s, false},
        {"zero with Unicode spaces", "\u00A0\u30000\u2028"s, false},
        {"double zero", "00"s, true},
        {"false", "false"s, true},
        {"one", "1"s, true},
        {"empty", ""s, true},
        {"two zeros apart", "0 0"s, true},
        {"zero then NUL", "0\0"s, true},
        {"invalid UTF-8", "0\xff"s, true},
        {"missing", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data folder, so no file from a previous case can leak in.
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        if (c.content) write_text(data_dir / "log_enabled", *c.content);
        // Starting from the opposite value shows that load_log_enabled stores its result in every
        // case.
        logging_enabled.store(!c.enabled);
        load_log_enabled(data_dir);
        EXPECT_EQ(logging_enabled.load(), c.enabled);
    }
}

TEST_F(LogTest, UnreadableFlagOrNoDataDirectoryMeansOn) {
    // A folder with the flag's name cannot be read, and a read failure counts as on.
    fs::create_directories(data_dir / "log_enabled");  // a folder cannot be read as text
    logging_enabled.store(false);
    load_log_enabled(data_dir);
    EXPECT_TRUE(logging_enabled.load());

    logging_enabled.store(false);
    // Without a data directory there is no flag path, and logging is on.
    load_log_enabled(std::nullopt);
    EXPECT_TRUE(logging_enabled.load());
    EXPECT_EQ(log_enabled_path(std::nullopt), std::nullopt);
    EXPECT_EQ(log_enabled_path(data_dir), data_dir / "log_enabled");
}

TEST_F(LogTest, SwitchingWritesItsLinesInOrderAndPersists) {
    AppLogState state = make_state();
    write_log(state, "INFO", "before");
    // The "logging disabled" line is written before the switch turns off, so it still reaches the
    // file.
    ASSERT_TRUE(set_log_enabled(data_dir, state, false));
    EXPECT_EQ(read_text(data_dir / "log_enabled"), "0");
    write_log(state, "INFO", "while off");
    // A repeated false while already off adds no line, because logging is off.
    ASSERT_TRUE(set_log_enabled(data_dir, state, false));
    // The "logging enabled" line is written after the switch turns on, so it appears.
    ASSERT_TRUE(set_log_enabled(data_dir, state, true));
    EXPECT_EQ(read_text(data_dir / "log_enabled"), "1");
    write_log(state, "INFO", "after");
    // A repeated true while on logs the enable line again.
    ASSERT_TRUE(set_log_enabled(data_dir, state, true));

    EXPECT_EQ(lines_of(log_dir / "2025-03-09.log"),
              (std::vector<std::string>{"[2025-03-09 14:05:07.042] [INFO] before",
                                        "[2025-03-09 14:05:07.042] [INFO] logging disabled",
                                        "[2025-03-09 14:05:07.042] [INFO] logging enabled",
                                        "[2025-03-09 14:05:07.042] [INFO] after",
                                        "[2025-03-09 14:05:07.042] [INFO] logging enabled"}));

    // The next start reads the choice back.
    ASSERT_TRUE(set_log_enabled(data_dir, state, false));
    // Forcing the switch on first shows that load_log_enabled reads the stored "0" back.
    logging_enabled.store(true);
    load_log_enabled(data_dir);
    EXPECT_FALSE(logging_enabled.load());
}

TEST_F(LogTest, SwitchingCreatesTheDataFolderWithItsParents) {
    const fs::path deep = root / "a" / "b" / "data";
    AppLogState state = make_state();
    // Missing parent folders are created before the flag file is written.
    ASSERT_TRUE(set_log_enabled(deep, state, false));
    EXPECT_EQ(read_text(deep / "log_enabled"), "0");
}

TEST_F(LogTest, AFlagFileThatCannotBeWrittenAnswersTheErrorButTheSwitchChanges) {
    fs::create_directories(root);
    write_text(root / "blocker", "x");
    AppLogState state = make_state();
    logging_enabled.store(false);
    // blocker is a file, so no data folder can be made under it.
    auto result = set_log_enabled(root / "blocker" / "data", state, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    // The in-memory switch changes before the flag file is written. The write failure then returns
    // before the "logging enabled" line, so no log folder appears.
    EXPECT_TRUE(logging_enabled.load());
    // The failure ends the operation before its "logging enabled" line.
    EXPECT_FALSE(fs::exists(log_dir));

    fs::create_directories(data_dir / "log_enabled");
    // With a folder at the flag path, the write fails with "Is a directory" and the switch still
    // turns off.
    result = set_log_enabled(data_dir, state, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(logging_enabled.load());
}

TEST_F(LogTest, WithoutADataDirectoryTheSwitchStillWorks) {
    AppLogState state = make_state();
    // With no data directory, the switch changes only in memory and still logs its lines.
    ASSERT_TRUE(set_log_enabled(std::nullopt, state, false));
    EXPECT_FALSE(logging_enabled.load());
    ASSERT_TRUE(set_log_enabled(std::nullopt, state, true));
    EXPECT_TRUE(logging_enabled.load());
    EXPECT_EQ(lines_of(log_dir / "2025-03-09.log"),
              (std::vector<std::string>{"[2025-03-09 14:05:07.042] [INFO] logging disabled",
                                        "[2025-03-09 14:05:07.042] [INFO] logging enabled"}));
}

TEST_F(LogTest, ClearingDeletesLogFilesOnlyAndTheNextLineRecreatesTodaysFile) {
    AppLogState state = make_state();
    write_log(state, "INFO", "old line");  // keeps today's file open
    write_text(log_dir / "2025-03-01.log", "x");
    write_text(log_dir / "a.b.log", "x");
    write_text(log_dir / "notes.txt", "x");
    write_text(log_dir / "SHOUT.LOG", "x");
    write_text(log_dir / ".log", "x");
    write_text(log_dir / "trailing.log.", "x");
    fs::create_directories(log_dir / "folder.log");
    fs::create_directories(log_dir / "sub");
    write_text(log_dir / "sub" / "nested.log", "x");

    // Clearing does not depend on the switch.
    logging_enabled.store(false);  // clearing does not depend on the switch
    auto deleted = clear_log_files(state);
    ASSERT_TRUE(deleted) << deleted.error();
    // Only regular files directly in the folder whose names end in lower-case ".log" after a
    // non-empty stem are deleted. Here that means today's open file, the other dated file and
    // a.b.log.
    EXPECT_EQ(*deleted, 3u);

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(log_dir)) left.insert(e.path().filename().string());
    // Kept are other extensions, upper-case ".LOG", a bare ".log", a trailing dot, a folder named
    // like a log file and anything in subfolders, because clearing does not recurse.
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "SHOUT.LOG", ".log", "trailing.log.",
                                           "folder.log", "sub"}));
    EXPECT_TRUE(fs::exists(log_dir / "sub" / "nested.log"));

    logging_enabled.store(true);
    // The deleted file is not written through an old handle; the next line creates it anew.
    write_log(state, "INFO", "new line");
    EXPECT_EQ(read_text(log_dir / "2025-03-09.log"), "[2025-03-09 14:05:07.042] [INFO] new line\n");
}

TEST_F(LogTest, ClearingAMissingFolderAnswersZeroAndCreatesNothing) {
    AppLogState state = make_state();
    auto deleted = clear_log_files(state);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0u);
    // A missing folder is not created just to be cleared.
    EXPECT_FALSE(fs::exists(log_dir));
}

TEST_F(LogTest, ClearingWithAPoisonedLockAnswersTheLockTextAndDeletesNothing) {
    AppLogState state = make_state();
    write_log(state, "INFO", "kept");
    state.open_day().poison();
    auto deleted = clear_log_files(state);
    ASSERT_FALSE(deleted);
    // Clearing reports the poisoned lock as an error, unlike write_log, which drops the line
    // silently.
    EXPECT_EQ(deleted.error(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(fs::exists(log_dir / "2025-03-09.log"));
}

TEST_F(LogTest, ClearingSomethingThatIsNoFolderAnswersTheListingError) {
    fs::create_directories(data_dir);
    write_text(log_dir, "a file where the folder should be");
    AppLogState state = make_state();
    auto deleted = clear_log_files(state);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Not a directory (os error 20)");
    // The file standing where the folder should be is left in place.
    EXPECT_TRUE(fs::exists(log_dir));
}

TEST_F(LogTest, ClearingAFolderThatCannotBeListedAnswersTheError) {
    // Root ignores permission bits, so the listing would succeed.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any folder";
    AppLogState state = make_state();
    fs::create_directories(log_dir);
    fs::permissions(log_dir, fs::perms::none);
    auto deleted = clear_log_files(state);
    // Permissions are restored before the assertions, so even a failed check leaves a folder the
    // fixture can remove.
    fs::permissions(log_dir, fs::perms::owner_all);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Permission denied (os error 13)");
}

TEST_F(LogTest, OpeningTheFolderCreatesItAndHandsItToTheLauncher) {
    AppLogState state = make_state();
    RecordingLauncher launcher;
    logging_enabled.store(false);
    // Opening creates the folder even with logging off and passes its path to the launcher.
    ASSERT_TRUE(open_log_dir(state, launcher));
    EXPECT_TRUE(fs::is_directory(log_dir));
    EXPECT_EQ(launcher.opened, std::vector<std::string>{log_dir.string()});

    launcher.fail_with = "Launcher xdg-open failed with exit status: 4";
    auto failed = open_log_dir(state, launcher);
    ASSERT_FALSE(failed);
    // The launcher's error text is answered unchanged.
    EXPECT_EQ(failed.error(), "Launcher xdg-open failed with exit status: 4");
}

TEST_F(LogTest, AFolderThatCannotBeCreatedIsNotOpened) {
    write_text(data_dir, "a file where the data folder should be");
    AppLogState state = make_state();
    RecordingLauncher launcher;
    auto failed = open_log_dir(state, launcher);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
    // When creation fails, the launcher is never called.
    EXPECT_TRUE(launcher.opened.empty());
}

TEST_F(LogTest, TheRealLauncherNamesTheProgramThatFailed) {
    AppLogState state = make_state();
    platform::ProcessLauncher failing("false");
    auto failed = open_log_dir(state, failing);
    ASSERT_FALSE(failed);
    // The program false exits with status 1, and the message names the program.
    EXPECT_EQ(failed.error(), "Launcher false failed with exit status: 1");

    platform::ProcessLauncher missing("corvalt-no-such-opener");
    failed = open_log_dir(state, missing);
    ASSERT_FALSE(failed);
    // A program that cannot be started gives the OS error of the start attempt.
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST_F(LogTest, LogDirectoryTextAndChoice) {
    AppLogState state = make_state();
    EXPECT_EQ(get_log_dir(state), log_dir.string());
    // Asking for the path does not create the folder.
    EXPECT_FALSE(fs::exists(log_dir));

    AppLogState odd(root / "caf\xe9");
    // A byte that is not valid UTF-8 is shown as the replacement character, encoded EF BF BD.
    EXPECT_EQ(get_log_dir(odd), (root / "caf\xEF\xBF\xBD").string());

    platform::AppDirs dirs;
    dirs.data = data_dir;
    dirs.log = root / "xdg-logs";
    auto chosen = make_app_log_state(dirs);
    ASSERT_TRUE(chosen);
    // A usable log directory from AppDirs is taken as is.
    EXPECT_EQ((*chosen)->dir(), root / "xdg-logs");

    dirs.log = tl::unexpected(std::string("no log directory"));
    chosen = make_app_log_state(dirs);
    ASSERT_TRUE(chosen);
    // Without a log directory, the log folder is "logs" under the data directory.
    EXPECT_EQ((*chosen)->dir(), data_dir / "logs");

    dirs.data = tl::unexpected(std::string("could not resolve the home directory"));
    chosen = make_app_log_state(dirs);
    ASSERT_FALSE(chosen);
    // With neither directory, the data directory's error is answered.
    EXPECT_EQ(chosen.error(), "could not resolve the home directory");
}

}  // namespace
}  // namespace corvalt::app_log::testing
