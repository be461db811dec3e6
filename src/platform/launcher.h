// The system launcher: opens a file, folder or address with its default application
// (xdg-open here). The target is passed as one argument of an argument vector, never
// through a shell.
#pragma once

#include <tl/expected.hpp>

#include <string>

namespace corvalt::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the opener and waits for it. Errors: the start failure's text, or
    // "Launcher {program} failed with {status}" for an unsuccessful exit.
    virtual tl::expected<void, std::string> open_and_wait(const std::string& target) = 0;
    // Starts the opener on the target and does not wait for it.
    virtual tl::expected<void, std::string> open_detached(const std::string& target) = 0;
};

// Runs `program target` (program defaults to xdg-open, found on PATH).
class ProcessLauncher : public Launcher {
public:
    explicit ProcessLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}
    tl::expected<void, std::string> open_and_wait(const std::string& target) override;
    tl::expected<void, std::string> open_detached(const std::string& target) override;

private:
    std::string program_;
};

}  // namespace corvalt::platform
