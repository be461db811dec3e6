// An event sink for tests: records every emission (or refuses them all when told to).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace corvalt::testing {

// Every member takes mutex_, so code under test may emit from its own threads while the test reads
// or clears the record.
class RecordingSink : public EventSink {
public:
    struct Event {
        std::string name;
        Json payload;
    };

    bool emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        // While refusing, an event is dropped for good: turning refusal off later does not bring
        // it back.
        if (refuse_) return false;
        events_.push_back({std::string(event), payload});
        return true;
    }

    void set_refuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    // Copies are returned so the caller can look at them without holding the lock while emits
    // continue.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Json> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    bool refuse_ = false;
    std::vector<Event> events_;
};

}  // namespace corvalt::testing
