// The collection run: the start and stop commands, the background scan task that brings
// the adapter up and starts the initialisation worker, and the event loop that scans and
// handles every central event (trace lines, registry, device events, prewarm).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "ble/ble_services.h"

namespace corvalt::ble {

// Asynchronous command; never fails. Spawns the scan task on the caller's executor.
asio::awaitable<void> ble_start_scan(BleServicesPtr services);
// Synchronous command; never fails. Only requests the stop.
void ble_stop_scan(const BleServices& services);

// `done` fires when the task has ended; it first waits (bounded) for `previous`, the task
// of the run before.
asio::awaitable<void> ble_scan_task(BleServicesPtr services, std::uint64_t generation,
                                    std::shared_ptr<CompletionSignal> done,
                                    std::shared_ptr<CompletionSignal> previous);
// Runs until the run of this generation is no longer current or the event stream ends;
// an error text when scanning cannot start or the stream cannot be taken.
asio::awaitable<Result<void>> ble_scan_event_loop(BleServicesPtr services,
                                                  std::shared_ptr<Adapter> adapter,
                                                  std::uint64_t generation);

}  // namespace corvalt::ble
