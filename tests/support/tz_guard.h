// Pins the process's time zone for a scope and puts back what was there before (a zone or
// none), so a test that needs a zone leaves the environment as it found it.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace corvalt::testing {

class TzGuard {
public:
    explicit TzGuard(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        set(zone);
    }
    ~TzGuard() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;

    // Moves to another zone; the original setting still comes back at the end.
    void set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace corvalt::testing
