/*
 * Provides the central interface's shared helpers: the display name of an adapter state, the
 * conversion of a device address into a peripheral identifier, and the peripheral identifier
 * carried by a central event, if it has one.
 */
#include "ble/central.h"

namespace corvalt::ble {

const char* adapter_state_name(AdapterState state) {
    switch (state) {
        case AdapterState::PoweredOn:
            return "PoweredOn";
        case AdapterState::PoweredOff:
            return "PoweredOff";
        case AdapterState::Unknown:
            break;
    }
    return "Unknown";
}

// Take "AA:BB:CC:DD:EE:FF" as an example. Stripping the colons leaves 12 characters, the length
// must be 17, and colons must sit at offsets 2, 5, 8, 11 and 14. The digits are then appended to
// the fixed prefix, so Uuid::parse decides whether they are hex and how case is handled.
std::optional<PeripheralId> peripheral_id_from_address(std::string_view address) {
    std::string digits;
    for (char c : address) {
        if (c == ':') continue;
        digits.push_back(c);
    }
    if (address.size() != 17 || digits.size() != 12) return std::nullopt;
    for (std::size_t i = 2; i < 17; i += 3)
        if (address[i] != ':') return std::nullopt;
    return Uuid::parse("00000000-0000-0000-0000-" + digits);
}

std::optional<PeripheralId> event_peripheral(const CentralEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<PeripheralId> {
            // Only alternatives with an `id` member match this test; StateUpdate has none and
            // yields nullopt.
            if constexpr (requires { e.id; }) {
                return e.id;
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace corvalt::ble
