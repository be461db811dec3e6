/*
 * Checks the command table: every storage command is registered under its exact name, and near
 * names are not found. It also checks that samples, display names and hidden ids survive reopening
 * the same data directory, and that a bytes payload is refused.
 */
#include "fixture.h"

namespace corvalt::db::test {
namespace {

struct Commands : StorageFixture {};

TEST_F(Commands, EveryStorageCommandIsRegisteredUnderItsExactName) {
    for (const char* name :
         {"append_device_samples", "factory_reset_application", "get_device_table_rows",
          "list_sample_devices", "clear_all_devices", "list_hidden_device_ids",
          "hide_device_from_list", "unhide_device_from_list", "get_live_chart_series",
          "export_devices_save_as", "save_chart_png_save_as", "demo_ensure_dataset",
          "demo_get_device_table_rows", "demo_list_sample_devices", "demo_get_chart_series",
          "demo_export_devices_save_as", "demo_clear_all_devices"})
        EXPECT_TRUE(dispatcher.has(name)) << name;
    // Matching is exact: a change of case, a trailing space or a prefix all miss.
    for (const char* near : {"Get_device_table_rows", "get_device_table_rows ", "get_device_table"})
        EXPECT_EQ(answer(near), std::string("ERR:Command ") + near + " not found");
}

TEST_F(Commands, SamplesSurviveARestartOnTheSameFile) {
    append({sample("a", 3, 30, "2025-03-07 09:00:00", 1.5)});
    ASSERT_TRUE(persist_device_display_name(*db, "a", "Wheel"));
    // A device can be hidden without having any samples.
    ASSERT_EQ(answer("hide_device_from_list", R"({"deviceId":"b"})"), "null");
    // Reopens the stores on the same files, so everything below is read back from them.
    open();  // a new start on the same data directory
    EXPECT_EQ(
        answer("get_device_table_rows"),
        R"([{"id":"a","name":"Wheel","incremental":3,"todayCount":30,"updatedAt":"2025-03-07 09:00:00","synced":true,"speed":1.5}])");
    EXPECT_EQ(answer("list_hidden_device_ids"), R"(["b"])");
    EXPECT_EQ(lookup_device_name(*db, "a"), "Wheel");
}

TEST_F(Commands, BytesPayloadIsRefusedWithTheKeyNamed) {
    CommandPayload payload;
    payload.bytes = true;
    std::optional<CommandResult> out;
    // The callback stores the result; the test then requires that it ran and got an error.
    dispatcher.invoke("append_device_samples", payload, [&](CommandResult r) { out = r; });
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error(),
              "command append_device_samples expected a value for key samples but "
              "the IPC call used a bytes payload");
}

}  // namespace
}  // namespace corvalt::db::test
