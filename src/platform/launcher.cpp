#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

tl::expected<void, std::string> ProcessLauncher::open_and_wait(const std::string& target) {
    auto pid = spawn(program_, target);
    if (!pid) return tl::unexpected(pid.error());
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(std::string(std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    return tl::unexpected(fmt::format("Launcher {} failed with {}", program_, how));
}

tl::expected<void, std::string> ProcessLauncher::open_detached(const std::string& target) {
    auto pid = spawn(program_, target);
    if (!pid) return tl::unexpected(pid.error());
    // Reap it in the background so it does not linger as a zombie.
    std::thread([p = *pid] {
        int status = 0;
        while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace corvalt::platform
