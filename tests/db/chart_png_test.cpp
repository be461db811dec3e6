/*
 * Checks strict Base64 decoding, the save_chart_png_save_as command and write_file_replacing. The
 * command reads its arguments and decodes the image, then asks the fixture's dialog stub for a
 * path and only then writes the bytes. It answers with the chosen path, or null when the dialog is
 * cancelled. write_file_replacing writes through links and into pipes rather than replacing them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace corvalt::db::test {
namespace {

// Points the dialog stub at chart.png in the fixture's folder, so each save lands there unless a
// test changes the answer.
struct Png : StorageFixture {
    fs::path target;
    void SetUp() override {
        StorageFixture::SetUp();
        target = dir.path() / "chart.png";
        dialog->answer = target;
    }
    // Wraps the two arguments under "args", as the command expects, and returns the raw answer
    // text.
    std::string save(const std::string& base64, const std::string& name = "chart.png") {
        Json args = Json::object();
        args["pngBase64"] = base64;
        args["defaultFileName"] = name;
        Json wrapper = Json::object();
        wrapper["args"] = args;
        return answer("save_chart_png_save_as", to_json_text(wrapper));
    }
};

TEST(Base64, StrictStandardDecoding) {
    struct Case {
        const char* text;
        const char* bytes;  // hex, or null when refused
        const char* error;
    };
    // Only the standard alphabet with exact padding is accepted. Refused are whitespace, a data:
    // prefix, the "-" and "_" symbols, a length that is not a multiple of four, and a final symbol
    // whose unused low bits are not zero, such as "x" where "w" is expected. Offsets count from 0,
    // and symbols show as byte values, such as 32 for a space.
    const Case cases[] = {
        {"", "", nullptr},
        {"iVBORw==", "89504e47", nullptr},
        {"iVBORw0KGgo=", "89504e470d0a1a0a", nullptr},
        {"+/+/", "fbffbf", nullptr},
        {"iVBORw", nullptr, "Invalid input length."},
        {"iVBO Rw==", nullptr, "Invalid symbol 32, offset 4."},
        {"iVBO\nRw==", nullptr, "Invalid symbol 10, offset 4."},
        {"iVBORx==", nullptr, "Invalid last symbol 120, offset 5."},
        {"iVBORw0KGgp=", nullptr, "Invalid last symbol 112, offset 10."},
        {"data:image/png;base64,iVBORw==", nullptr, "Invalid symbol 58, offset 4."},
        {"iV=ORw==", nullptr, "Invalid symbol 61, offset 2."},
        {"iVBO====", nullptr, "Invalid padding"},
        {"-_8=", nullptr, "Invalid symbol 45, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode_base64_strict(c.text);
        if (c.bytes) {
            ASSERT_TRUE(r) << r.error();
            std::string hex;
            for (unsigned char b : *r) hex += fmt::format("{:02x}", b);
            EXPECT_EQ(hex, c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(Png, WritesDecodedBytesAfterTheDialog) {
    // Whitespace around the text is trimmed before the strict decode, unlike whitespace inside it.
    // The answer is the chosen path as a JSON string.
    EXPECT_EQ(save(" \n iVBORw0KGgo= \t", "laps 2025-03-07.png"),
              to_json_text(Json(target.string())));
    EXPECT_EQ(read_file(target), "\x89PNG\r\n\x1a\n");
    ASSERT_EQ(dialog->requests.size(), 1u);
    EXPECT_EQ(dialog->requests[0].title, "保存图表图片");
    EXPECT_EQ(dialog->requests[0].filter_name, "PNG");
    EXPECT_EQ(dialog->requests[0].filter_pattern, "*.png");
    EXPECT_EQ(dialog->requests[0].default_name, "laps 2025-03-07.png");
}

TEST_F(Png, BadBase64FailsBeforeTheDialog) {
    // The decoder's message follows a fixed prefix, and the dialog is never asked.
    EXPECT_EQ(save("iVBO Rw=="), "ERR:无效的 PNG Base64：Invalid symbol 32, offset 4.");
    EXPECT_EQ(save("iVBORw"), "ERR:无效的 PNG Base64：Invalid input length.");
    EXPECT_TRUE(dialog->requests.empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Png, CancelEmptyAndReplace) {
    dialog->answer.reset();
    // A cancelled dialog answers null and writes nothing.
    EXPECT_EQ(save("iVBORw=="), "null");
    EXPECT_FALSE(fs::exists(target));

    dialog->answer = target;
    write_file(target, "an older, longer file");
    EXPECT_EQ(save("iVBORw=="), to_json_text(Json(target.string())));
    // The older, longer content is fully replaced, not overwritten in part.
    EXPECT_EQ(read_file(target), "\x89PNG");
    EXPECT_EQ(save(""), to_json_text(Json(target.string())));
    EXPECT_TRUE(fs::exists(target));
    // Empty Base64 decodes to no bytes and still creates an empty file.
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(Png, ArgumentForms) {
    const std::string p = "ERR:invalid args `args` for command `save_chart_png_save_as`: ";
    // A two-element array is read by position, as image then file name.
    EXPECT_EQ(answer("save_chart_png_save_as", R"({"args":["iVBORw==","a.png"]})"),
              to_json_text(Json(target.string())));
    EXPECT_EQ(dialog->requests.back().default_name, "a.png");
    // Each of these gets its own message: no "args", a wrong array length, a missing or mistyped
    // field, or a value that is neither object nor array.
    const std::pair<const char*, std::string> cases[] = {
        {"{}", "ERR:command save_chart_png_save_as missing required key args"},
        {R"({"args":["iVBORw=="]})",
         p + "invalid length 1, expected struct SaveChartPngArgs with 2 elements"},
        {R"({"args":{"pngBase64":"iVBORw=="}})", p + "missing field `defaultFileName`"},
        {R"({"args":{"defaultFileName":"a.png"}})", p + "missing field `pngBase64`"},
        {R"({"args":{"pngBase64":1,"defaultFileName":"a.png"}})",
         p + "invalid type: integer `1`, expected a string"},
        {R"({"args":true})", p + "invalid type: boolean `true`, expected struct SaveChartPngArgs"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(answer("save_chart_png_save_as", args), expected);
    }
}

}  // namespace
}  // namespace corvalt::db::test

namespace corvalt::db::test {
namespace {

TEST(WriteReplacing, LongestAllowedNameAndLinksAreWrittenThrough) {
    TempDir tmp;
    // 251 bytes plus ".png" make a 255-byte name, the usual file-name limit on Linux.
    const fs::path longest = tmp.path() / (std::string(251, 'n') + ".png");
    ASSERT_TRUE(write_file_replacing(longest, "abc"));
    EXPECT_EQ(read_file(longest), "abc");

    const fs::path real = tmp.path() / "real.csv";
    write_file(real, "old");
    fs::create_symlink(real, tmp.path() / "link.csv");
    ASSERT_TRUE(write_file_replacing(tmp.path() / "link.csv", "new"));
    // The link stays a link, and the new content reaches its target.
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.csv"));
    EXPECT_EQ(read_file(real), "new");
}

TEST(WriteReplacing, APipeIsWrittenIntoAndKeptAPipe) {
    TempDir tmp;
    const fs::path pipe = tmp.path() / "out.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening the reader without blocking lets the test continue before any writer exists.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write_file_replacing(pipe, "a,b\r\n1,2"));
    char buf[64] = {};
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "a,b\r\n1,2");
    EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
    // The pipe is still the only entry, so no other file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // Nobody reads: an error at once rather than a wait, and the pipe stays.
    auto r = write_file_replacing(pipe, "x");
    ASSERT_FALSE(r);
    // Error 6 is ENXIO, which opening a pipe for writing without blocking returns when no reader
    // has it open.
    EXPECT_EQ(r.error(), "No such device or address (os error 6)");
    EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace corvalt::db::test
