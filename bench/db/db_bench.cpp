// Runs one storage command against the collector.db in the given data directory and prints
// its wall time in milliseconds (the best of the given number of runs; for "append", the
// mean of one call over all runs). Used by run.sh, which times the sqlite3 shell beside it.
//
//   db_bench <data-dir> init
//   db_bench <data-dir> append|table|chart|detail|hourly [runs]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/storage.h"
#include "core/runtime.h"

namespace {

using namespace corvalt;
using Clock = std::chrono::steady_clock;

// Answers every save dialog with `path` without asking anyone, so the export commands write to
// whatever file the loop sets before each run.
struct FixedDialog : platform::SaveDialog {
    std::filesystem::path path;
    std::optional<std::filesystem::path> ask(const platform::SaveDialogRequest&) override {
        return path;
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: db_bench <data-dir> <op> [runs]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string op = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

    platform::AppDirs dirs;
    dirs.data = dir;
    // Opening the live database is the only work of the "init" op, which returns right after it.
    auto db = db::open_live_db(dirs);
    if (op == "init") return 0;
    // The demo database is opened from a "demo" subdirectory inside the same data directory.
    platform::AppDirs demo_dirs;
    demo_dirs.data = dir / "demo";
    auto demo = db::open_demo_db(demo_dirs);
    auto dialog = std::make_shared<FixedDialog>();
    Runtime runtime(1);
    Dispatcher dispatcher(runtime.executor());
    db::register_storage_commands(dispatcher, db, demo, dialog);

    std::size_t output_bytes = 0;
    // `ok` is read as soon as `invoke` returns, so a reply that has not arrived by then counts as
    // a failure and ends the process with status 1. Each successful reply also records the size of
    // its JSON text.
    auto invoke = [&](const std::string& name, Json args) {
        CommandPayload payload;
        payload.args = std::move(args);
        bool ok = false;
        dispatcher.invoke(name, std::move(payload), [&](CommandResult r) {
            ok = static_cast<bool>(r);
            if (!r) {
                std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
                return;
            }
            // The bridge hands the page a JSON text; that is part of the answer's cost.
            output_bytes = to_json_text(*r).size();
        });
        if (!ok) std::exit(1);
    };

    // Starts huge so that the first timed run always replaces it.
    double best = 1e300;
    // The whole loop is timed and then divided by `runs`, giving a mean per call. Each call
    // appends 10 rows for bench-device-00 to bench-device-09; `incremental` cycles through 0 to 49
    // and `todayCount` is call*10+d, so call 3 and device 7 give 37.
    if (op == "append") {
        const auto start = Clock::now();
        for (int call = 0; call < runs; ++call) {
            Json rows = Json::array();
            for (int d = 0; d < 10; ++d) {
                Json row = Json::object();
                row["deviceId"] = fmt::format("bench-device-{:02}", d);
                row["incremental"] = call % 50;
                row["todayCount"] = call * 10 + d;
                row["synced"] = true;
                row["speed"] = 12.5;
                row["recordedAt"] = "2026-01-01 00:00:00";
                rows.push_back(std::move(row));
            }
            Json args = Json::object();
            args["samples"] = std::move(rows);
            invoke("append_device_samples", std::move(args));
        }
        best = ms_since(start) / runs;
    } else {
        for (int run = 0; run < runs; ++run) {
            Json args = Json::object();
            std::string name;
            if (op == "table") {
                name = "get_device_table_rows";
            } else if (op == "chart") {
                name = "get_live_chart_series";
                args["deviceIds"] = nullptr;
            } else if (op == "detail" || op == "hourly") {
                name = "export_devices_save_as";
                // Detail and hourly exports write to separate files in the data directory;
                // `mergeByHour` is the only argument that differs between them.
                dialog->path = dir / (op + "-export.csv");
                args["args"] = Json{{"filter", Json{{"kind", "all"}}},
                                    {"deviceIds", nullptr},
                                    {"mergeByHour", op == "hourly"}};
            } else {
                std::fprintf(stderr, "unknown op %s\n", op.c_str());
                return 2;
            }
            // Only the command itself is timed; building its arguments happens before the clock
            // starts.
            const auto start = Clock::now();
            invoke(name, std::move(args));
            best = std::min(best, ms_since(start));
        }
    }
    // Prints the time in milliseconds, then the byte size of the last recorded answer's JSON text.
    std::printf("%.3f %zu\n", best, output_bytes);
    return 0;
}
