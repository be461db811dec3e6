// The device-initialisation worker: every 250 ms while its collection run is current it
// picks one device that still needs initialisation (round robin over the sorted
// identifiers) and, under the GATT gate, sets its clock and reads its name. Failures are
// retried after a number of ticks; successes mark the device ready, store the name and
// tell the page.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ble/ble_services.h"

namespace corvalt::ble {

// The identifier at (counter mod n) among the sorted identifiers that need initialisation.
std::optional<std::string> pick_next_device_init(const DeviceRegistry& registry,
                                                 std::uint64_t counter);

// The diagnostic line of the error's class (not yet available / will be retried / failed).
void log_init_failure(const std::string& id, std::string_view error);

// One attempt for the device at the given worker tick. Public so tests can drive a single
// attempt without the loop.
asio::awaitable<void> init_attempt(BleServicesPtr services, std::string id, std::uint64_t tick);

// Runs until the run of this generation is no longer current.
asio::awaitable<void> device_init_worker(BleServicesPtr services, std::uint64_t generation);

}  // namespace corvalt::ble
