// The BLE service's commands in the dispatcher: ble_start_scan, ble_stop_scan,
// ble_check_adapter, ble_is_device_connected, ble_flash_device_led, ble_set_device_name
// and ble_sync_device_time. (ble_get_connection_metrics is registered with the metrics.)
#pragma once

#include "ble/ble_services.h"
#include "core/dispatcher.h"
#include "core/events.h"

namespace corvalt::ble {

// The sink must outlive the dispatcher and every task of the service.
void register_ble_commands(Dispatcher& dispatcher, EventSink& events, BleServices services);

}  // namespace corvalt::ble
