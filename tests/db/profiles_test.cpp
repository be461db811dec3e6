/*
 * Tests the device profile and hidden-list storage in two ways: through the fixture's command
 * dispatch (answer, call) and through the direct helpers persist_device_display_name,
 * lookup_device_name and hydrate_registry_names. Each result is checked against raw SQL on the
 * live database via live and live_exec. Each TEST_F gets a fresh StorageFixture, and poison()
 * marks its lock as failed, so every later lock access in that test reports the poisoned-lock
 * error.
 */
#include <algorithm>

#include "fixture.h"

namespace corvalt::db::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Profiles : StorageFixture {};

TEST_F(Profiles, HideTrimsUnicodeWhiteSpaceAndUnhideRemoves) {
    // Leading and trailing spaces are trimmed, so the stored id is "dev-1", and unhide must find
    // it by that trimmed form.
    EXPECT_EQ(answer("hide_device_from_list", R"({"deviceId":"  dev-1  "})"), "null");
    // The escapes are an ideographic space (U+3000), a no-break space (U+00A0), a tab and a
    // newline, so trimming covers Unicode white space and not only ASCII blanks.
    EXPECT_EQ(answer("hide_device_from_list", "{\"deviceId\":\"\\u3000\\u00a0dev-2\\t\\n\"}"),
              "null");
    EXPECT_EQ(answer("list_hidden_device_ids"), R"(["dev-1","dev-2"])");
    EXPECT_EQ(answer("unhide_device_from_list", R"({"deviceId":"dev-1"})"), "null");
    // The unhide argument is trimmed as well, so " dev-2 " removes the row stored as "dev-2".
    EXPECT_EQ(answer("unhide_device_from_list", R"({"deviceId":" dev-2 "})"), "null");
    EXPECT_EQ(answer("list_hidden_device_ids"), "[]");
    // Unhiding an id that was never hidden answers null rather than an error.
    EXPECT_EQ(answer("unhide_device_from_list", R"({"deviceId":"never"})"), "null");
}

TEST_F(Profiles, HidingTwiceKeepsTheFirstTime) {
    // The row is seeded with an old time, and the second hide must leave that row as it is rather
    // than replace it.
    live_exec("INSERT INTO tallo_device_list_hidden VALUES ('a', '2020-01-01 00:00:00')");
    EXPECT_EQ(answer("hide_device_from_list", R"({"deviceId":"a"})"), "null");
    EXPECT_EQ(live("SELECT device_id, hidden_at FROM tallo_device_list_hidden"),
              (Rows{{"a", "2020-01-01 00:00:00"}}));
}

TEST_F(Profiles, HiddenIdsComeInByteOrder) {
    for (const char* id : {"a", "B", "A"})
        ASSERT_EQ(answer("hide_device_from_list", std::string("{\"deviceId\":\"") + id + "\"}"),
                  "null");
    // Ids come back in byte order: uppercase ASCII (0x41, 0x42) sorts before lowercase (0x61), so
    // the result is neither insertion order nor case-folded order.
    EXPECT_EQ(answer("list_hidden_device_ids"), R"(["A","B","a"])");
}

TEST_F(Profiles, ArgumentAndStateErrors) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Each case expects "ERR:" followed by the exact text: blank ids are refused after trimming,
    // and a missing key or a wrongly typed value gives an argument error naming the key and the
    // command.
    const Case cases[] = {
        {"hide_device_from_list", R"({"deviceId":" \t "})", "device id is empty"},
        {"unhide_device_from_list", R"({"deviceId":""})", "device id is empty"},
        {"hide_device_from_list", "{}",
         "command hide_device_from_list missing required key deviceId"},
        {"unhide_device_from_list", R"({"deviceId":5})",
         "invalid args `deviceId` for command `unhide_device_from_list`: invalid type: integer "
         "`5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(answer(c.command, c.args), std::string("ERR:") + c.error);
    }
    // None of the refused calls wrote a row.
    EXPECT_EQ(live("SELECT COUNT(*) FROM tallo_device_list_hidden")[0][0], "0");

    db->poison();
    EXPECT_EQ(answer("hide_device_from_list", R"({"deviceId":"x"})"),
              "ERR:poisoned lock: another task failed inside");
    // A blank id is refused before the lock is looked at.
    EXPECT_EQ(answer("hide_device_from_list", R"({"deviceId":" "})"), "ERR:device id is empty");
    // Listing reports the lock error instead of an empty list.
    EXPECT_EQ(answer("list_hidden_device_ids"), "ERR:poisoned lock: another task failed inside");
    EXPECT_EQ(persist_device_display_name(*db, "a", "n").error(),
              "poisoned lock: another task failed inside");
    // Lookup gives no error channel: a poisoned lock simply yields no name.
    EXPECT_EQ(lookup_device_name(*db, "a"), std::nullopt);
}

TEST_F(Profiles, PersistReplacesNameAndTime) {
    live_exec("INSERT INTO tallo_device_profiles VALUES ('a', 'Old', '2020-01-01 00:00:00')");
    // Persisting an existing id replaces both the name and the timestamp, and the name is stored
    // untrimmed.
    ASSERT_TRUE(persist_device_display_name(*db, "a", "  New name  "));
    auto rows = live("SELECT device_id, name, updated_at FROM tallo_device_profiles");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "  New name  ");
    EXPECT_NE(rows[0][2], "2020-01-01 00:00:00");
    // The fresh timestamp must parse as local-time text.
    EXPECT_TRUE(parse_local_time_text(rows[0][2])) << rows[0][2];
    EXPECT_EQ(lookup_device_name(*db, "a"), "  New name  ");
    EXPECT_EQ(lookup_device_name(*db, "nobody"), std::nullopt);
}

TEST_F(Profiles, HydrateHandsOverEveryStoredNameOnce) {
    ASSERT_TRUE(persist_device_display_name(*db, "Y", "Stored Y"));
    ASSERT_TRUE(persist_device_display_name(*db, "X", "Stored X"));
    ASSERT_TRUE(persist_device_display_name(*db, "X", "Renamed X"));
    // A row with an empty name, written directly, must still be handed over.
    live_exec("INSERT INTO tallo_device_profiles VALUES ('a', '', '2020-01-01 00:00:00')");
    // Whether an entry keeps a name it already has is the registry's rule, not storage's:
    // here every stored pair must simply arrive, once.
    Rows calls;
    auto r = hydrate_registry_names(*db, [&](const std::string& id, const std::string& name) {
        calls.push_back({id, name});
    });
    ASSERT_TRUE(r) << r.error();
    std::sort(calls.begin(), calls.end());  // the profile map has no order
    // X arrives once, with its latest name, because the second persist replaced the first row.
    EXPECT_EQ(calls, (Rows{{"X", "Renamed X"}, {"Y", "Stored Y"}, {"a", ""}}));
}

TEST_F(Profiles, HydrateWithoutProfilesCallsNothing) {
    int calls = 0;
    ASSERT_TRUE(hydrate_registry_names(*db, [&](auto&, auto&) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST_F(Profiles, HydrateReportsAReadErrorAndTouchesNothing) {
    // The second row's name is a blob; calls staying at 0 shows that no pair is delivered when any
    // row fails to read, not even the readable 'a'.
    live_exec("INSERT INTO tallo_device_profiles VALUES ('a', 'A', 'now'), ('b', X'07', 'now')");
    int calls = 0;
    auto r = hydrate_registry_names(*db, [&](const std::string&, const std::string&) { ++calls; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid column type Blob at index: 1, name: name");
    EXPECT_EQ(calls, 0);
    // Hydration also reports the poisoned lock rather than doing nothing quietly.
    db->poison();
    EXPECT_EQ(hydrate_registry_names(*db, [](auto&, auto&) {}).error(),
              "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvalt::db::test
