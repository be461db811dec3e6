/*
 * Pulls a product's details out of a marketplace page with plain substring searches, never a full
 * HTML or JSON parse. parse_product_html first rejects short pages carrying a login marker, then
 * takes the name from the first of several JSON-style keys or from the <title>, and builds price,
 * dispatch place, shipping note and images from further key searches, the text fields falling back
 * to dash texts when nothing fits. extract_json_string_value underlies every key lookup, and
 * ImageList gathers up to twelve distinct normalized image addresses, first from windows after
 * known list keys and then from quoted pieces anywhere in the page.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace corvalt::platform {
namespace {

tl::expected<pid_t, std::string> spawn(const std::string& program, const std::string& target) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No standard input or output for the opener.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()),
                            nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return tl::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    return pid;
}

// The exit status of a child, filled in by the thread that reaps it.
struct Reaped {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
};

std::shared_ptr<Reaped> reap_in_background(pid_t pid) {
    auto reaped = std::make_shared<Reaped>();
    std::thread([pid, reaped] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(reaped->m);
        reaped->status = status;
        reaped->done = true;
        reaped->cv.notify_all();
    }).detach();
    return reaped;
}

}  // namespace

tl::expected<void, std::string> ProcessLauncher::open_and_wait(const std::string& target) {
    auto pid = spawn(program_, target);
    if (!pid) return tl::unexpected(pid.error());
    auto reaped = reap_in_background(*pid);
    std::unique_lock lock(reaped->m);
    if (!reaped->cv.wait_for(lock, wait_limit_, [&] { return reaped->done; })) return {};
    const int status = reaped->status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    return tl::unexpected(fmt::format("Launcher {} failed with {}", program_, how));
}

tl::expected<void, std::string> ProcessLauncher::open_detached(const std::string& target) {
    auto pid = spawn(program_, target);
    if (!pid) return tl::unexpected(pid.error());
    // Reaped in the background so it does not linger as a zombie.
    reap_in_background(*pid);
    return {};
}

}  // namespace corvalt::platform
