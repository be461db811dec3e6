// Shared pieces of the online services' tests: calling a command through a real
// dispatcher on a real runtime, a launcher that records what it was asked to open, and
// small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/launcher.h"

namespace corvalt::testing {

// Answers one command call, waiting (with a generous guard against hangs) when it runs
// as a task.
inline CommandResult call(const Dispatcher& dispatcher, const std::string& name,
                          CommandPayload payload = {}) {
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto f = p->get_future();
    if (!dispatcher.invoke(name, std::move(payload),
                           [p](CommandResult r) { p->set_value(std::move(r)); }))
        return tl::unexpected(Dispatcher::not_found_text(name));
    if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready)
        return tl::unexpected(std::string("test guard: no answer"));
    return f.get();
}

inline CommandPayload args(const char* json) { return CommandPayload{Json::parse(json), false}; }

// The answer as the page would see it: the JSON text of a result, or the error text.
inline std::string answer_text(const CommandResult& r) {
    return r ? to_json_text(*r) : "error: " + r.error();
}

class RecordingLauncher : public platform::Launcher {
  public:
    tl::expected<void, std::string> open_and_wait(const std::string& target) override {
        std::lock_guard lock(m_);
        waited.push_back(target);
        if (!fail_with.empty()) return tl::unexpected(fail_with);
        return {};
    }
    tl::expected<void, std::string> open_detached(const std::string& target) override {
        std::lock_guard lock(m_);
        detached.push_back(target);
        if (!fail_with.empty()) return tl::unexpected(fail_with);
        return {};
    }
    std::vector<std::string> waited;
    std::vector<std::string> detached;
    std::string fail_with;

  private:
    std::mutex m_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Waits for a condition that another thread brings about; false when the guard runs out.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvalt::testing
