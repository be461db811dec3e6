/*
 * Checks the text replies and commands: matching the clock, rename, flash and name replies,
 * validating a new device name, building the command strings, and the lossy UTF-8 decoding and
 * quoting of raw text.
 */
#include <gtest/gtest.h>

#include "ble/text_protocol.h"
#include "support/tz_guard.h"

namespace corvalt::ble {
namespace {

using namespace std::string_literals;

TEST(TextProtocol, ClockReplyMatcher) {
    struct Case {
        std::string reply;
        bool match;
    };
    const Case cases[] = {
        {"SetDateOK", true},
        {"SetDateOK\r\n", true},
        {"   setdateok", true},
        {"OK:SETDATEOK", true},
        {"SetDateOK\0\0"s, true},
        {"SetDate OK", false},
        {"", false},
        {"SetNameOK", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The token matches case-insensitively anywhere in the reply, with leading text, padding,
        // CR LF and trailing NULs allowed, but not with a space inside it. A match carries an
        // empty string.
        auto r = parse_setdate_ok(c.reply);
        EXPECT_EQ(r.has_value(), c.match);
        if (r) {
            EXPECT_EQ(*r, "");
        }
    }
}

TEST(TextProtocol, RenameAndFlashMatchers) {
    // The rename matcher follows the same rules but answers only yes or no.
    EXPECT_TRUE(parse_setname_ok("SetNameOK"));
    EXPECT_TRUE(parse_setname_ok("xx setnameok\r\n"));
    EXPECT_FALSE(parse_setname_ok("SetName OK"));
    EXPECT_FALSE(parse_setname_ok(""));

    struct Case {
        std::string reply;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {" flashledOK ", "flashledOK"},
        {"FLASHLEDOK", "FLASHLEDOK"},
        {"flashledOK\0\0"s, "flashledOK"},
        {"\u3000flashledOK\r\n\0"s, "flashledOK"},
        {"flashled OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The flash matcher returns the token as it appears, keeping its case, after trimming
        // spaces (including the ideographic space), CR LF and NULs.
        EXPECT_EQ(parse_flashled_ok(c.reply), c.value);
    }
}

TEST(TextProtocol, NameReplyMatcher) {
    struct Case {
        std::string reply;
        std::optional<std::string> value;
    };
    const std::string twelve_cn = "一二三四五六七八九十甲乙";
    const Case cases[] = {
        {"[n]Wheel 1[/n]", "Wheel 1"},
        {"[n]  Wheel 1  [/n]\0\0"s, "Wheel 1"},
        {"[n][/n]", ""},
        {"[n]   [/n]", ""},
        {"[n]Wheel", ""},
        {"Wheel", std::nullopt},
        {"[n]a/b[/n]", std::nullopt},
        {"[n]abcdefghijklm[/n]", std::nullopt},
        {"[n]abcdefghijkl[/n]", "abcdefghijkl"},
        {"[n]" + twelve_cn + "[/n]", twelve_cn},
        {"[n]x[/n][n]y[/n]", "x"},
        {"junk[n]x[/n]junk", "x"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The name is the trimmed text after the first [n], and only the first pair counts. A
        // slash or more than twelve characters rejects it. Characters are counted rather than
        // bytes, so twelve CJK characters pass.
        EXPECT_EQ(parse_getname_response(c.reply), c.value);
    }
}

TEST(TextProtocol, ValidateDeviceName) {
    struct Case {
        std::string name;
        std::string expected;  // the name, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"  Wheel  ", "Wheel", true},
        {"\t\u00a0Wheel\u2003", "Wheel", true},
        {"   ", "设备名称不能为空", false},
        {"", "设备名称不能为空", false},
        {"a/", "设备名称不能包含 /", false},
        {"abcdefghijklm", "设备名称最多 12 个字符", false},
        {"abcdefghijklm/", "设备名称不能包含 /", false},
        {"一二三四五六七八九十甲乙", "一二三四五六七八九十甲乙", true},
        {"一二三四五六七八九十甲乙丙", "设备名称最多 12 个字符", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unicode spaces such as no-break and em space are trimmed before the checks. Emptiness is
        // checked first, then the slash, then the length, so a name that is both too long and
        // contains a slash reports the slash.
        auto r = validate_device_name(c.name);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
    }
}

TEST(TextProtocol, Commands) {
    // A zone that differs from UTC, so a clock text written in UTC cannot pass.
    corvalt::testing::TzGuard tz("Asia/Shanghai");
    // 2024-05-07 09:03:04 UTC
    SystemTime t{std::chrono::seconds(1715072584)};
    // The command is @date, then the local time as digits for year, month, day, hour, minute and
    // second, then a slash. The hour reads 17 because the zone is eight hours ahead of UTC.
    EXPECT_EQ(set_date_command(t), "@date20240507170304/");
    EXPECT_EQ(get_name_command(), "@getname/");
    EXPECT_EQ(set_name_command("Wheel"), "@setnameWheel/");
    EXPECT_EQ(flash_led_command(), "@flashled/");
}

TEST(TextHelpers, LossyDecodingReplacesInvalidBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"SetDateOK\0\0"s, "SetDateOK\0\0"s},
        {"ok\xff", "ok\uFFFD"},
        {"\xe4\xb8", "\uFFFD"},          // truncated 3-byte sequence: one replacement
        {"\xc0\xaf", "\uFFFD\uFFFD"},    // overlong form
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"名称", "名称"},
    };
    // Invalid bytes become U+FFFD. A truncated sequence yields one replacement, while an overlong
    // form or a surrogate yields one per byte. NUL bytes pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
    // quoted wraps the text in double quotes and escapes the quote, backslash, newline and NUL as
    // backslash sequences.
    EXPECT_EQ(ble::quoted("a\"b\\c\n\0"s), "\"a\\\"b\\\\c\\n\\0\"");
}

}  // namespace
}  // namespace corvalt::ble
