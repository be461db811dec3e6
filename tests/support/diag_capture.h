// Collects the diagnostic lines written while the object lives (the facade has no sink
// otherwise), so tests can check the warnings and traces a module writes.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag.h"

namespace corvalt::testing {

// Installs itself as the process's diag sink while alive, and resets the sink to empty on
// destruction. Copying is deleted because the sink lambda captures this.
class DiagCapture {
public:
    struct Line {
        diag::Level level;
        std::string text;
    };

    DiagCapture() {
        diag::set_sink([this](diag::Level level, std::string_view text) {
            // The sink may be called from several threads, so each append and each read takes the
            // same mutex.
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
        });
    }
    ~DiagCapture() { diag::set_sink({}); }
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    // Returns a copy so the test can iterate while the module keeps writing.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> warnings() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.level == diag::Level::Warn) out.push_back(l.text);
        return out;
    }
    // Requires an exact match of both level and whole text.
    bool has(diag::Level level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.level == level && l.text == text; });
    }
    // Counts lines of any level that contain part; an empty part matches every line.
    int count_containing(std::string_view part) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
            return l.text.find(part) != std::string::npos;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace corvalt::testing
