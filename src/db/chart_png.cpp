// Saving the chart image the interface rendered: strict Base64 in, bytes out.
#include <fmt/format.h>

#include "core/text.h"
#include "db/storage.h"
#include "db/text.h"

namespace corvalt::db {
namespace {

// Only the standard alphabet is accepted. '=', whitespace and the URL-safe '-' and '_' all map to
// -1.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t pad = 0;
    while (pad < n && text[n - 1 - pad] == '=') ++pad;
    if (pad > 2) return fail("Invalid padding");
    for (std::size_t i = 0; i + pad < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (symbol_value(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    // Length is checked after the symbols, so a bad character is reported ahead of a bad length.
    // Empty input passes and decodes to an empty string.
    if (n % 4 != 0) return fail("Invalid input length.");
    if (pad > 0) {
        const std::size_t last = n - pad - 1;
        const int v = symbol_value(static_cast<unsigned char>(text[last]));
        // With "==", the last symbol carries only 2 meaningful bits and its low 4 bits must be
        // zero. With "=", the low 2 bits must be zero. So "QQ==" (Q=16) passes and "QR==" (R=17)
        // fails.
        const int unused_mask = pad == 2 ? 0x0F : 0x03;
        if ((v & unused_mask) != 0)
            return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned char>(text[last]), last));
    }
    std::string out;
    out.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t acc = 0;
        int symbols = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') break;
            acc = (acc << 6) |
                  static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(c)));
            ++symbols;
        }
        // A partial group is shifted up to fill 24 bits. For example, two symbols hold 12 bits and
        // are shifted left by 12, and the bytes are then taken from the high end.
        acc <<= 6 * (4 - symbols);
        const int bytes = symbols == 4 ? 3 : symbols == 3 ? 2 : 1;
        for (int b = 0; b < bytes; ++b) out += static_cast<char>((acc >> (16 - 8 * b)) & 0xFF);
    }
    return out;
}

Result<Json> save_chart_png_save_as(const SaveChartPngArgs& args, platform::SaveDialog& dialog) {
    // Surrounding Unicode white space is dropped before the strict decode, so only the inner text
    // must be exact Base64.
    auto bytes = decode_base64_strict(trim_unicode_space(args.png_base64));
    if (!bytes) return fail(fmt::format("无效的 PNG Base64：{}", bytes.error()));
    platform::SaveDialogRequest request;
    request.title = "保存图表图片";
    request.filter_name = "PNG";
    request.filter_pattern = "*.png";
    request.default_name = args.default_file_name;
    auto path = dialog.ask(request);
    // A cancelled dialog answers null and writes nothing.
    if (!path) return Json(nullptr);
    if (auto r = write_file_replacing(*path, *bytes); !r) return fail(r.error());
    return Json(path->string());
}

}  // namespace corvalt::db
