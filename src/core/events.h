// Events from the native side to the page. Emitting never blocks and never fails its
// caller: a sink that cannot deliver answers false, and the caller writes one diagnostic
// warning naming the event and goes on.
#pragma once

#include <string_view>

#include "core/json.h"

namespace corvalt {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Queues the event for every page that listens; safe from any thread.
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace corvalt
