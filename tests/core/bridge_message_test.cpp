/*
 * Checks read_bridge_message, which reads one text message against the launch token and yields a
 * BridgeCall, a BridgeRefusal carrying an id to answer, or a BridgeDrop with a reason. The token
 * is checked first, then the id; only a message with a readable id can be answered. describe
 * flattens each result into one line, so the cases compare plain strings. Further tests cover the
 * message size bound and make_launch_token.
 */
#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvalt::platform {
namespace {

const std::string kToken(64, 'a');
// Every accepted message begins with this head: the token must be the first member.
const std::string kHead = R"({"token":")" + kToken + R"(",)";

// A call prints as id, command and payload. The payload shows as bytes, the key of an unreadable
// argument, or the argument JSON.
std::string describe(const BridgeMessage& m) {
    if (auto* call = std::get_if<BridgeCall>(&m)) {
        std::string payload = call->payload.bytes        ? "bytes"
                              : call->payload.unreadable ? "unreadable `" +
                                                               call->payload.unreadable->key + "`"
                                                         : to_json_text(call->payload.args);
        return "call " + std::to_string(call->id) + " " + call->command + " " + payload;
    }
    if (auto* refusal = std::get_if<BridgeRefusal>(&m))
        return "refused " + std::to_string(refusal->id) + ": " + refusal->error;
    // Anything that is neither a call nor a refusal is read as a drop.
    return "dropped: " + std::get<BridgeDrop>(m).reason;
}

TEST(BridgeMessage, ReadsTheTokenAndTheIdFirstAndAnswersEveryReadableId) {
    const std::string no_token = "dropped: a message without the launch token";
    const std::string no_id = "dropped: a message without a readable id";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A wrong, short, misplaced or absent token drops the message. A missing, negative,
    // fractional, textual or over-2^53-1 id also drops it. Lone surrogates in the name are
    // replaced while a pair is joined, but in an argument they mark the payload unreadable by key.
    // Once the id is read, a bad name or missing arguments are refused under that id.
    const Case cases[] = {
        {"a call", kHead + R"("id":7,"cmd":"set_log_enabled","args":{"enabled":true}})",
         R"(call 7 set_log_enabled {"enabled":true})"},
        {"a bytes body", kHead + R"("id":8,"cmd":"x","bytes":true})", "call 8 x bytes"},
        {"the largest id page script counts exactly",
         kHead + R"("id":9007199254740991,"cmd":"x","args":{}})", "call 9007199254740991 x {}"},
        {"one wrong token digit", R"({"token":")" + std::string(63, 'a') + R"(b","id":1,"cmd":"x","args":{}})",
         no_token},
        {"a short token", R"({"token":"aaaa","id":1,"cmd":"x","args":{}})", no_token},
        {"the token not in front", R"({"id":1,"token":")" + kToken + R"(","cmd":"x","args":{}})",
         no_token},
        // Nothing after a wrong token is read, however broken or large.
        {"garbage behind a wrong token",
         R"({"token":")" + std::string(64, 'b') + R"(","id":1,"cmd":)" + std::string(100000, '['),
         no_token},
        {"no text", "", no_token},
        {"no id", kHead + R"("cmd":"x","args":{}})", no_id},
        {"a negative id", kHead + R"("id":-1,"cmd":"x","args":{}})", no_id},
        {"a fractional id", kHead + R"("id":1.5,"cmd":"x","args":{}})", no_id},
        {"an id past 2^53 - 1", kHead + R"("id":9007199254740992,"cmd":"x","args":{}})", no_id},
        {"an id as text", kHead + R"("id":"1","cmd":"x","args":{}})", no_id},
        {"a lone high surrogate in the name", kHead + R"("id":2,"cmd":"get_log\ud800","args":{}})",
         "call 2 get_log\xEF\xBF\xBD {}"},
        {"a lone low surrogate ending the name", kHead + R"("id":2,"cmd":"a\udc00","args":{}})",
         "call 2 a\xEF\xBF\xBD {}"},
        {"a high surrogate before a plain escape",
         kHead + R"("id":2,"cmd":"\ud800\u0041","args":{}})", "call 2 \xEF\xBF\xBD" "A {}"},
        {"a surrogate pair", kHead + R"("id":2,"cmd":"\ud83d\ude00\n","args":{}})",
         "call 2 \xF0\x9F\x98\x80\n {}"},
        {"a lone surrogate in an argument",
         kHead + R"("id":3,"cmd":"x","args":{"enabled":"\ud800"}})", "call 3 x unreadable `enabled`"},
        {"a name that is no string", kHead + R"("id":4,"cmd":5,"args":{}})",
         "refused 4: malformed message: no readable command name"},
        {"a broken escape in the name", kHead + R"("id":4,"cmd":"\x","args":{}})",
         "refused 4: malformed message: no readable command name"},
        {"no arguments", kHead + R"("id":5,"cmd":"x"})", "refused 5: malformed message: no arguments"},
        {"arguments cut short", kHead + R"("id":5,"cmd":"x","args":{)",
         "refused 5: malformed message: no arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_bridge_message(c.text, kToken)), c.expected);
    }
}

TEST(BridgeMessage, AMessageOverTheSizeBoundIsAnsweredWithoutBeingRead) {
    const std::string head = kHead + R"("id":11,"cmd":"x","args":{"pad":")";
    std::string text = head;
    // Resizing to max - 3 and appending three closing characters gives a message of exactly
    // kMaxBridgeMessageBytes, which is accepted. The pad is then max - head.size() - 3 bytes long.
    text.resize(kMaxBridgeMessageBytes - 3, 'x');
    text += "\"}}";
    auto largest = read_bridge_message(text, kToken);
    ASSERT_TRUE(std::holds_alternative<BridgeCall>(largest)) << describe(largest).substr(0, 100);
    EXPECT_EQ(std::get<BridgeCall>(largest).payload.args["pad"].get_ref<const std::string&>().size(),
              kMaxBridgeMessageBytes - head.size() - 3);
    // One more byte makes the message 67108865 bytes, which is refused. It is still answered under
    // id 11, so the id is read before the size check.
    text.insert(head.size(), "x");
    EXPECT_EQ(describe(read_bridge_message(text, kToken)),
              "refused 11: message too large: 67108865 bytes, at most 67108864 are accepted");
}

TEST(BridgeMessage, LaunchTokensAreFreshHexOfTheFixedLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = make_launch_token();
        // Each token has the fixed length and only lowercase hex digits. Eight draws that are all
        // distinct show the tokens are fresh.
        EXPECT_EQ(token.size(), kLaunchTokenLength);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace corvalt::platform
