// Waits for a state rather than for a time: polls the condition until it holds, under a
// generous guard that turns a hang into a failure (it is not a timing assertion).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvalt::testing {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

}  // namespace corvalt::testing
