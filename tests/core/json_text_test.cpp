/*
 * Checks parse_json_text and to_json_text: member order and duplicate keys, the nesting bound,
 * which top-level key an error names, and the wording of parser messages. A result holds either a
 * value or an error with a key and a message.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalt {
namespace {

// Builds depth opening brackets followed by depth closing ones, so depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps 0 in depth objects under key "a", so depth 2 gives {"a":{"a":0}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "0";
    return text + std::string(depth, '}');
}

TEST(JsonText, ReadsADocumentWithItsKeyOrderAndTheLastOfDuplicateKeys) {
    auto parsed = parse_json_text(R"({"z":1,"a":[true,null,"x",-2,1.5,{"k":{}}],"z":3})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The duplicate "z" keeps its first position but takes the last value, 3.
    EXPECT_EQ(to_json_text(*parsed), R"({"z":3,"a":[true,null,"x",-2,1.5,{"k":{}}]})");
}

TEST(JsonText, NestingIsBoundedWhileReading) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* key;
    };
    // The bound is 256 levels, and the outer object counts as one: 255 arrays under "enabled" pass
    // but 256 fail. The key is empty when the top level is itself an array, and "a" for deep
    // objects, because only the top-level member is named.
    const Case cases[] = {
        {"256 levels of arrays", nested_arrays(256), true, ""},
        {"257 levels of arrays", nested_arrays(257), false, ""},
        // Far past any stack: refused at the bound, never built.
        {"100,000 levels", nested_arrays(100000), false, ""},
        {"the object counts as a level", R"({"enabled":)" + nested_arrays(255) + "}", true, ""},
        {"too deep under a key", R"({"enabled":)" + nested_arrays(256) + "}", false, "enabled"},
        {"256 levels of objects", nested_objects(256), true, ""},
        {"257 levels of objects", nested_objects(257), false, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json_text(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(parsed.error().key, c.key);
            EXPECT_EQ(parsed.error().message, "recursion limit exceeded");
        }
    }
}

TEST(JsonText, AnErrorNamesTheTopLevelMemberWhoseValueFailed) {
    struct Case {
        const char* name;
        const char* text;
        const char* key;
    };
    // A failure anywhere inside a top-level member's value, even in a nested key, names that
    // member. A failure in a top-level key, after the document or outside an object names no key.
    const Case cases[] = {
        {"lone surrogate in a value", R"({"enabled":true,"note":"\ud800"})", "note"},
        {"lone surrogate deep in a value", R"({"rows":[{"name":"a\udc00"}]})", "rows"},
        {"lone surrogate in a nested key", R"({"rows":[{"\ud800":1}]})", "rows"},
        {"lone surrogate in a top-level key", R"({"enabled":true,"\ud800":1})", ""},
        {"value missing", R"({"enabled":})", "enabled"},
        {"text after the document", R"({"enabled":true} x)", ""},
        {"no object", R"([1,"\ud800"])", ""},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json_text(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().key, c.key);
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

TEST(JsonText, ParserMessagesLeaveOutTheExceptionTagAndTheTextRead) {
    auto parsed = parse_json_text(R"({"note":"\ud800 and the rest of a long text"})");
    ASSERT_FALSE(parsed);
    // The message gives the position and the parser's description, without the text it had read.
    EXPECT_EQ(parsed.error().message,
              "parse error at line 1, column 16: syntax error while parsing value - invalid "
              "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    parsed = parse_json_text(R"({"a" 1})");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message,
              "parse error at line 1, column 6: syntax error while parsing object separator - "
              "unexpected number literal; expected ':'");
}

}  // namespace
}  // namespace corvalt
