// Shared scaffolding of the log tests: a temporary folder, a pinned time zone, a clock the
// test moves, and a launcher that records what it was asked to open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app_log/app_log.h"
#include "support/tz_guard.h"

namespace corvalt::app_log::testing {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Builds an instant from calendar fields read as UTC; for example utc(y, mo, d, 14, 5, 7, 42) is
// 14:05:07.042 on that day, and ms defaults to zero.
inline TimePoint utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} +
           hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

inline std::string read_text(const fs::path& p) {
    // Binary mode returns line ends byte for byte; a file that cannot be opened yields an empty
    // string, because the failed stream gives no characters.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
    // trunc replaces any earlier contents, and binary mode writes each '\n' unchanged.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Hands out the queued instants one per reading, then repeats the last one.
class ManualClock {
  public:
    // Starts with a single pending instant, so read() keeps returning it until set() or queue() is
    // called.
    explicit ManualClock(TimePoint t) : times_{t} {}
    void set(TimePoint t) {
        std::lock_guard lock(m_);
        times_ = {t};
    }
    // Replaces every pending instant with ts, in order; anything not yet read is dropped.
    void queue(std::vector<TimePoint> ts) {
        std::lock_guard lock(m_);
        times_.assign(ts.begin(), ts.end());
    }
    // Pops only while more than one instant remains, so the last one repeats: after queue({a, b})
    // the reads give a, b, b, b...
    TimePoint read() {
        std::lock_guard lock(m_);
        TimePoint t = times_.front();
        if (times_.size() > 1) times_.pop_front();
        return t;
    }
    // The lambda captures this, so the ManualClock must outlive every holder of the returned
    // Clock, such as the AppLogState from make_state().
    Clock fn() {
        return [this] { return read(); };
    }

  private:
    // Guards times_, because log code may read the clock on another thread while the test sets or
    // queues it.
    std::mutex m_;
    std::deque<TimePoint> times_;
};

class RecordingLauncher : public platform::Launcher {
  public:
    // Records every target, including those on failing calls; a non-empty fail_with makes each
    // call return it as the error.
    tl::expected<void, std::string> open_and_wait(const std::string& target) override {
        opened.push_back(target);
        if (!fail_with.empty()) return tl::unexpected(fail_with);
        return {};
    }
    // Detached opens go into the same opened list and fail the same way.
    tl::expected<void, std::string> open_detached(const std::string& target) override {
        return open_and_wait(target);
    }
    std::vector<std::string> opened;
    std::string fail_with;
};

struct LogTest : ::testing::Test {
    fs::path root;
    fs::path data_dir;
    fs::path log_dir;
    ManualClock clock{utc(2025, 3, 9, 14, 5, 7, 42)};
    corvalt::testing::TzGuard tz{"UTC"};

    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why tmpl's own buffer is passed
        // and then used as root.
        std::string tmpl = (fs::temp_directory_path() / "corvalt-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        data_dir = root / "data";
        log_dir = data_dir / "logs";
        // logging_enabled is global, so it is reset in both SetUp and TearDown; a test that turns
        // it off cannot leak that into the next test.
        logging_enabled.store(true);
    }
    void TearDown() override {
        logging_enabled.store(true);
        std::error_code ec;
        // Gives the owner full rights on root before removal, so a test that locked the directory
        // can still have it deleted; errors go to ec, so teardown never throws.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // Each call builds a fresh state over log_dir, timed by the manual clock.
    AppLogState make_state() { return AppLogState(log_dir, clock.fn()); }

    // Splits on '\n' only, keeping any '\r'. A last fragment with no newline gets "<no line end>"
    // appended, so "a\nb" gives {"a", "b<no line end>"}, and an empty or missing file gives no
    // lines.
    std::vector<std::string> lines_of(const fs::path& file) {
        std::vector<std::string> lines;
        std::string text = read_text(file);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start) + "<no line end>");
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

}  // namespace corvalt::app_log::testing
