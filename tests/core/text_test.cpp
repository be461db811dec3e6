#include "core/text.h"

#include <gtest/gtest.h>

namespace corvalt {
namespace {

struct Case {
    std::string in;
    std::string out;
};

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},  // truncated at the end
        {"\xF0\x9F\x98"
         "x",
         R + "x"},  // truncated four-byte sequence: one replacement
        {"\xE2\x82", R},
        {"\xC0\xAF", R + R},                  // overlong form
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\x80\x80", R + R},                  // lone continuation bytes
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}


}  // namespace
}  // namespace corvalt
