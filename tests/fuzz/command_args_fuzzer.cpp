// Arbitrary argument text handed to the dispatcher, whose commands read every kind of
// parameter the application's commands take: scalars, optional lists, the storage records.
// Each call must be answered exactly once, with a value or an error text.
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "db/records.h"

namespace {

using corvalt::CommandArgs;
using corvalt::CommandPayload;
using corvalt::CommandResult;
using corvalt::Json;

// One command is registered per parameter type, named read_N by registration order, and the names
// are kept for the fuzz loop.
struct Table {
    asio::io_context io;
    corvalt::Dispatcher dispatcher{io.get_executor()};
    std::vector<std::string> names;

    // Each command reads key as T and answers null on success or forwards the read error
    // unchanged; key points at a string literal, which has static storage.
    template <class T>
    void reads(const char* key) {
        names.push_back("read_" + std::to_string(names.size()));
        dispatcher.add(names.back(), [key](const CommandArgs& args) -> CommandResult {
            auto value = args.get<T>(key);
            if (!value) return tl::unexpected(value.error());
            return Json(nullptr);
        });
    }

    Table() {
        reads<bool>("enabled");
        reads<std::string>("deviceId");
        reads<std::int64_t>("limit");
        reads<std::uint64_t>("count");
        reads<double>("ratio");
        reads<std::optional<std::string>>("url");
        reads<std::optional<std::vector<std::string>>>("deviceIds");
        reads<std::vector<corvalt::db::DeviceSampleRow>>("samples");
        // Both record types read the same key "args"; their numbered names keep the two commands
        // apart.
        reads<corvalt::db::ExportDevicesArgs>("args");
        reads<corvalt::db::SaveChartPngArgs>("args");
        reads<Json>("value");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the dispatcher and its commands are built once and reused across inputs.
    static Table table;
    const auto payload =
        CommandPayload::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& name : table.names) {
        int answers = 0;
        // invoke returns whether the name exists, the callback counts answers, and an error with
        // empty text aborts.
        bool found = table.dispatcher.invoke(name, payload, [&](CommandResult result) {
            ++answers;
            if (!result && result.error().empty()) std::abort();
        });
        if (!found || answers != 1) std::abort();
    }
    // An unknown name must not be found and must never call back.
    if (table.dispatcher.invoke("not_a_command", payload, [](CommandResult) { std::abort(); }))
        std::abort();
    return 0;
}
