// Waiting in tests: every wait has a guard that turns a hang into a failure naming what
// did not happen. The guards are generous; they are no timing assertion.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace corvalt::testing {

template <class T>
T get_within(std::future<T>& future, const std::string& what,
             std::chrono::seconds guard = std::chrono::seconds(30)) {
    if (future.wait_for(guard) != std::future_status::ready)
        throw std::runtime_error(what + " did not happen within " +
                                 std::to_string(guard.count()) + " s");
    return future.get();
}

}  // namespace corvalt::testing
