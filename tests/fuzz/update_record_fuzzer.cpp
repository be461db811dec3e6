// The update configuration reader on arbitrary bodies: it must refuse or accept without
// crashing, and whatever it accepts must be written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_update/update_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalt;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto config = app_update::read_update_config(body);
    if (!config) return 0;
    auto again = app_update::read_update_config(to_json_text(app_update::to_json(*config)));
    if (!again || !(*again == *config)) std::abort();
    app_update::RemoteUpdateConfig resolved = *config;
    if (app_update::resolve_platform_download_url(resolved))
        (void)app_update::validate_update_config(resolved);
    return 0;
}
