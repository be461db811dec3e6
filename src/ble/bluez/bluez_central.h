// The BlueZ backend of ble::Central, over D-Bus (the system bus; the address comes from
// DBUS_SYSTEM_BUS_ADDRESS like every D-Bus client). Each manager owns one connection, its
// own thread that runs that connection, and the cache of BlueZ objects fed by
// GetManagedObjects and the ObjectManager and Properties signals; adapters and peripherals
// are thin views over that cache, and every D-Bus call is made from the connection's thread.
#pragma once

#include <memory>

#include "ble/central.h"

namespace corvalt::ble::bluez {

std::shared_ptr<Central> make_bluez_central();

// How a BlueZ error becomes text: "Name: message", with the lost-link errors prefixed
// "Peripheral disconnected: ". `link_up` says whether the device was still connected when
// the error arrived (a NoReply on a dropped link counts as lost).
std::string error_text(const std::string& name, const std::string& message, bool link_up = true);

}  // namespace corvalt::ble::bluez
