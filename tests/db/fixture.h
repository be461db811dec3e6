// Shared test scaffolding: a temporary data directory with real database files opened the
// way start-up opens them, a dispatcher with the storage commands, a scripted save dialog
// and a pinned time zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/diag_capture.h"
#include "support/tz_guard.h"
#include "db/storage.h"
#include "core/runtime.h"
#include "core/diag.h"

namespace corvalt::db::test {

namespace fs = std::filesystem;

// Creates a directory under the system temp folder, named with two random numbers, and deletes it
// with everything inside when the object is destroyed.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("corvalt-db-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner full rights on the directory before removing it; the error code absorbs
        // failures, so the destructor never throws.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Records each request it receives and returns the scripted answer.
class FakeDialog : public platform::SaveDialog {
  public:
    std::optional<fs::path> answer;  // none: the user cancels
    std::vector<platform::SaveDialogRequest> requests;
    std::optional<fs::path> ask(const platform::SaveDialogRequest& request) override {
        requests.push_back(request);
        return answer;
    }
};

using corvalt::testing::DiagCapture;
using corvalt::testing::TzGuard;

inline std::string read_file(const fs::path& p) {
    // Reads in binary so the BOM and CRLF bytes stay exact; a missing file yields an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    // Truncates any existing content before writing.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Places the log and cache directories under the data root, so everything stays inside the
// temporary directory.
inline platform::AppDirs dirs_at(const fs::path& data) {
    platform::AppDirs d;
    d.data = data;
    d.log = data / "logs";
    d.cache = data / "cache";
    return d;
}

// Runs SQL directly on a connection (setup and inspection).
inline void exec(Connection& c, const std::string& sql) {
    auto r = c.exec(sql);
    // A failed assertion here returns only from this helper; the failure is still recorded on the
    // test.
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

// Returns every cell as text, writing SQL NULL as the string "NULL"; a prepare or step error
// records a failure and returns the rows read so far.
inline std::vector<std::vector<std::string>> query(Connection& c, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto stmt = Statement::prepare(c, sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error());
    if (!stmt) return rows;
    for (;;) {
        auto has = stmt->step();
        EXPECT_TRUE(has);
        if (!has || !*has) break;
        std::vector<std::string> row;
        for (int i = 0; i < stmt->column_count(); ++i) {
            const unsigned char* t = sqlite3_column_text(stmt->handle(), i);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

struct StorageFixture : ::testing::Test {
    TempDir dir;
    Runtime runtime{1};
    Dispatcher dispatcher{runtime.executor()};
    std::shared_ptr<DbState> db;
    std::shared_ptr<DemoDbState> demo;
    std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();

    void SetUp() override { open(); }

    // Assigning a new Dispatcher drops any earlier registrations, so calling open again rebinds
    // the commands to the newly opened databases.
    void open() {
        db = open_live_db(dirs_at(dir.path()));
        demo = open_demo_db(dirs_at(dir.path()));
        dispatcher = Dispatcher(runtime.executor());
        register_storage_commands(dispatcher, db, demo, dialog);
    }

    // Expects the command to answer through the callback before invoke returns; an unknown name
    // yields the dispatcher's not-found text.
    CommandResult call(const std::string& name, const std::string& args_json = "{}") {
        CommandPayload payload;
        payload.args = Json::parse(args_json);
        std::optional<CommandResult> out;
        const bool found = dispatcher.invoke(name, std::move(payload),
                                             [&](CommandResult r) { out = std::move(r); });
        if (!found) return tl::unexpected(Dispatcher::not_found_text(name));
        EXPECT_TRUE(out.has_value()) << name << " did not answer synchronously";
        // A command that never answered records a failure and yields the error "no answer".
        return out ? *out : tl::unexpected(std::string("no answer"));
    }

    // The answer as JSON text, or "ERR:" and the error text.
    std::string answer(const std::string& name, const std::string& args_json = "{}") {
        auto r = call(name, args_json);
        return r ? to_json_text(*r) : "ERR:" + r.error();
    }

    std::vector<std::vector<std::string>> live(const std::string& sql) {
        // The guard holds the connection lock until the query finishes; **conn reaches the
        // Connection behind it.
        auto conn = db->lock();
        return query(**conn, sql);
    }
    void live_exec(const std::string& sql) {
        auto conn = db->lock();
        exec(**conn, sql);
    }
    std::vector<std::vector<std::string>> demo_query(const std::string& sql) {
        auto conn = demo->lock();
        return query(**conn, sql);
    }
    void demo_exec(const std::string& sql) {
        auto conn = demo->lock();
        exec(**conn, sql);
    }

    // Builds one sample object in the shape append_device_samples accepts; speed defaults to 1.0
    // and synced to true.
    static std::string sample(const std::string& id, long long inc, long long today,
                              const std::string& at, double speed = 1.0, bool synced = true) {
        Json row = Json::object();
        row["deviceId"] = id;
        row["incremental"] = inc;
        row["todayCount"] = today;
        row["synced"] = synced;
        row["speed"] = speed;
        row["recordedAt"] = at;
        return to_json_text(row);
    }
    void append(const std::vector<std::string>& rows) {
        std::string args = "{\"samples\":[";
        // Joins the sample objects into the {"samples":[...]} payload, with commas between them.
        for (std::size_t i = 0; i < rows.size(); ++i) args += (i ? "," : "") + rows[i];
        args += "]}";
        auto r = call("append_device_samples", args);
        ASSERT_TRUE(r) << r.error();
    }
};

}  // namespace corvalt::db::test
