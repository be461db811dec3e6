// Arbitrary text read as a page message: as sent, where the token check must hold against
// anything, and behind a valid token and id, where the fuzzer spends its time on the name
// and the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bridge_message.h"

namespace {

using corvalt::platform::BridgeCall;
using corvalt::platform::BridgeDrop;
using corvalt::platform::BridgeMessage;

const std::string kToken(corvalt::platform::kLaunchTokenLength, '7');

// Arguments that were read write out and read back as the same document.
void check_round_trip(const BridgeMessage& message) {
    const auto* call = std::get_if<BridgeCall>(&message);
    if (!call || call->payload.bytes || call->payload.unreadable) return;
    auto again = corvalt::parse_json_text(corvalt::to_json_text(call->payload.args));
    if (!again || *again != call->payload.args) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto as_sent = corvalt::platform::read_bridge_message(text, kToken);
    const bool has_token = text.size() >= 10 + kToken.size() && text.substr(10, kToken.size()) == kToken;
    if (!std::holds_alternative<BridgeDrop>(as_sent) && !has_token)
        std::abort();  // something without the token got past the check
    check_round_trip(as_sent);

    const std::string framed = R"({"token":")" + kToken + R"(","id":1,)" + std::string(text);
    auto behind_token = corvalt::platform::read_bridge_message(framed, kToken);
    if (std::holds_alternative<BridgeDrop>(behind_token)) std::abort();  // its id is readable
    check_round_trip(behind_token);
    return 0;
}
