// The text a page's command call arrives as, and how the host reads it. The bridge script
// writes every call in this one layout, so the launch token and the call's id sit at fixed
// places and are checked before anything of the rest is read:
//
//   {"token":"<64 hex digits>","id":<n>,"cmd":<JSON string>,"args":<JSON value>}
//   {"token":"<64 hex digits>","id":<n>,"cmd":<JSON string>,"bytes":true}
//
// Whatever follows the id comes from the page and is read defensively: a call whose id can
// be read is always answered, with an error when the rest cannot be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/dispatcher.h"

namespace corvalt::platform {

// Larger messages are answered with an error instead of being read.
inline constexpr std::size_t kMaxBridgeMessageBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kLaunchTokenLength = 64;

// A call to hand to the dispatcher (its payload may still carry unreadable arguments).
struct BridgeCall {
    std::uint64_t id = 0;
    std::string command;
    CommandPayload payload;
};

// A call that is answered at once with this error text; no command runs.
struct BridgeRefusal {
    std::uint64_t id = 0;
    std::string error;
};

// A message that cannot be answered (no launch token, no readable id): logged and dropped.
struct BridgeDrop {
    std::string reason;
};

using BridgeMessage = std::variant<BridgeCall, BridgeRefusal, BridgeDrop>;

BridgeMessage read_bridge_message(std::string_view text, std::string_view token);

// A fresh launch token: kLaunchTokenLength lower-case hex digits from the system's
// random source.
std::string make_launch_token();

}  // namespace corvalt::platform
