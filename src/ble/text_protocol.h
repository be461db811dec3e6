// The counters' text protocol over FFE1 (commands) and FFE4 (replies): the four commands,
// the matchers that pick a command's reply out of the notifications, and the rules for a
// device name. Pure functions; the GATT session layer does the talking.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/local_time.h"

namespace corvalt::ble {

inline constexpr std::size_t kDeviceNameMaxChars = 12;

// Trace names of the exchanges.
inline constexpr const char* kTraceInitSyncDate = "tallo_ble_init_sync_date";
inline constexpr const char* kTraceSync = "tallo_ble_sync";
inline constexpr const char* kTraceGetName = "tallo_ble_get_name";
inline constexpr const char* kTraceSetName = "tallo_ble_set_name";
inline constexpr const char* kTraceFlashLed = "tallo_ble_flash_led";

// Expected replies as the time-out text names them.
inline constexpr const char* kExpectSetDate = "SetDateOK";
inline constexpr const char* kExpectGetName = "[n]名称[/n]";
inline constexpr const char* kExpectSetName = "SetNameOK";
inline constexpr const char* kExpectFlashLed = "flashledOK";

// Reply time-outs, in seconds.
inline constexpr unsigned kSetDateTimeoutS = 12;
inline constexpr unsigned kGetNameTimeoutS = 8;
inline constexpr unsigned kSetNameTimeoutS = 12;
inline constexpr unsigned kFlashLedTimeoutS = 20;

// "@date" + local "%Y%m%d%H%M%S" + "/".
std::string set_date_command(SystemTime now);
inline std::string get_name_command() { return "@getname/"; }
// The name as validate_device_name returned it.
std::string set_name_command(std::string_view name);
inline std::string flash_led_command() { return "@flashled/"; }

// Matchers (reply text -> value of a match).
std::optional<std::string> parse_setdate_ok(std::string_view reply);
bool parse_setname_ok(std::string_view reply);
std::optional<std::string> parse_getname_response(std::string_view reply);
std::optional<std::string> parse_flashled_ok(std::string_view reply);

// The trimmed name, or "设备名称不能为空" / "设备名称不能包含 /" / "设备名称最多 12 个字符".
tl::expected<std::string, std::string> validate_device_name(std::string_view name);

// ---- text helpers shared by the BLE service ----

// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD (lib/text.h).
using corvalt::utf8_lossy;
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes);
using corvalt::trim_unicode_space;
// Number of Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view text);
// ASCII capitals to small letters; everything else unchanged.
std::string ascii_lower(std::string_view text);
// The text in double quotes with quotes, backslashes and control characters escaped, as
// diagnostic lines show replies and commands.
std::string quoted(std::string_view text);

}  // namespace corvalt::ble
