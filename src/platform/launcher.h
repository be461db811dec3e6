// The system launcher: opens a file, folder or address with its default application
// (xdg-open here). The target is passed as one argument of an argument vector, never
// through a shell.
#pragma once

#include <chrono>
#include <string>
#include <tl/expected.hpp>

namespace corvalt::platform {

class Launcher {
  public:
    virtual ~Launcher() = default;
    // Starts the opener and waits for it, but only for a bounded time: xdg-open without a
    // desktop session runs until the browser it started ends, and the caller may be the
    // main thread. Errors: the start failure's text, or "Launcher {program} failed with
    // {status}" for an unsuccessful exit within the wait.
    virtual tl::expected<void, std::string> open_and_wait(const std::string& target) = 0;
    // Starts the opener on the target and does not wait for it.
    virtual tl::expected<void, std::string> open_detached(const std::string& target) = 0;
};

// Runs `program target` (program defaults to xdg-open, found on PATH). An opener still
// running after wait_limit counts as started; it is reaped in the background.
class ProcessLauncher : public Launcher {
  public:
    explicit ProcessLauncher(std::string program = "xdg-open",
                             std::chrono::milliseconds wait_limit = std::chrono::seconds(5))
        : program_(std::move(program)), wait_limit_(wait_limit) {}
    tl::expected<void, std::string> open_and_wait(const std::string& target) override;
    tl::expected<void, std::string> open_detached(const std::string& target) override;

  private:
    std::string program_;
    std::chrono::milliseconds wait_limit_;
};

}  // namespace corvalt::platform
