/*
 * Checks the device registry: which name a cached entry shows, how entries are created, changed
 * and read through callbacks, and that concurrent updates to one entry are each applied in full.
 * Only upsert creates an entry; update and read act on an existing entry or report that there was
 * none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ble/registry.h"

namespace corvalt::ble {
namespace {

// A custom name is shown whenever it is set, even when empty. Otherwise an advertised name is
// shown only if it starts with "TalloDavoduz" at position 0 and in the same case, so "TalloDavo",
// "tallodavoduz-1" and "xTalloDavoduz" give nothing.
TEST(DisplayName, Rules) {
    struct Case {
        const char* name;
        std::optional<std::string> custom;
        std::optional<std::string> advertised;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"custom wins", "Wheel", "TalloDavoduz-1", "Wheel"},
        {"empty custom is a name", "", "TalloDavoduz-1", ""},
        {"prefixed advertised", std::nullopt, "TalloDavoduz-1", "TalloDavoduz-1"},
        {"exact prefix", std::nullopt, "TalloDavoduz", "TalloDavoduz"},
        {"shorter than prefix", std::nullopt, "TalloDavo", std::nullopt},
        {"other name", std::nullopt, "Watch", std::nullopt},
        {"case differs", std::nullopt, "tallodavoduz-1", std::nullopt},
        {"prefix later", std::nullopt, "xTalloDavoduz", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceEntry e;
        e.custom_name = c.custom;
        e.advertised_name = c.advertised;
        EXPECT_EQ(display_name_from_cache(e), c.expected);
    }
}

TEST(Registry, DefaultEntryAndAccess) {
    auto reg = DeviceRegistry::create();
    EXPECT_EQ(reg->size(), 0u);
    EXPECT_FALSE(reg->get("a").has_value());
    // update never creates
    EXPECT_FALSE(reg->update("a", [](DeviceEntry& e) { e.init_ready = true; }));
    EXPECT_FALSE(reg->contains("a"));
    // upsert creates a default-constructed entry before running the callback, which is why an
    // empty callback leaves an entry equal to DeviceEntry{}.
    reg->upsert("a", [](DeviceEntry&) {});
    ASSERT_TRUE(reg->get("a").has_value());
    EXPECT_EQ(*reg->get("a"), DeviceEntry{});
    // upsert hands back whatever the callback returns, here the laps field of the reading it just
    // stored.
    auto laps = reg->upsert("a", [](DeviceEntry& e) {
        e.last_reading = AdvReading{20250314, 5, 1, 1};
        return e.last_reading->laps_today;
    });
    EXPECT_EQ(laps, 5);
    // read passes a const entry and wraps the callback's result in an optional, so the date comes
    // back as an optional uint32.
    auto r = reg->read("a", [](const DeviceEntry& e) { return e.last_reading->date; });
    EXPECT_EQ(r, std::optional<std::uint32_t>(20250314));
    reg->upsert("b", [](DeviceEntry&) {});
    // ids promises no order, hence the sort before comparing.
    auto ids = reg->ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    reg->clear();
    EXPECT_EQ(reg->size(), 0u);
}

// Concurrent increments of one entry from several threads lose nothing: every access is
// exclusive for its whole read-modify-write.
TEST(Registry, ExclusiveAccessLosesNoWrite) {
    auto reg = DeviceRegistry::create();
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                reg->upsert("dev", [](DeviceEntry& e) {
                    e.retry_after_tick = e.retry_after_tick.value_or(0) + 1;
                });
        });
    for (auto& t : threads) t.join();
    // Eight threads of 2000 increments each must leave exactly 16000. Any unlocked
    // read-modify-write would lose increments and fall short.
    EXPECT_EQ(reg->get("dev")->retry_after_tick, std::optional<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvalt::ble
