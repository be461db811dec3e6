/*
 * Checks error_text, which joins a D-Bus error name and message as "name: message" and adds
 * "Peripheral disconnected: " in front when the error means the link is lost. NotConnected,
 * UnknownObject, and Failed with either lost-connection message shown here always get the prefix.
 * NoReply gets it only when link_up is false, while NotReady and InProgress never get it, whatever
 * link_up says.
 */
#include <gtest/gtest.h>

#include "ble/bluez/bluez_central.h"

namespace corvalt::ble::bluez {
namespace {

TEST(BluezErrors, LostLinkErrorsGetThePrefix) {
    struct Case {
        const char* name;
        const char* message;
        bool link_up;
        const char* text;
    };
    const Case cases[] = {
        {"org.bluez.Error.NotConnected", "Not Connected", true,
         "Peripheral disconnected: org.bluez.Error.NotConnected: Not Connected"},
        {"org.freedesktop.DBus.Error.UnknownObject", "Method \"WriteValue\" doesn't exist", true,
         "Peripheral disconnected: org.freedesktop.DBus.Error.UnknownObject: Method \"WriteValue\" doesn't exist"},
        {"org.bluez.Error.Failed", "Software caused connection abort", true,
         "Peripheral disconnected: org.bluez.Error.Failed: Software caused connection abort"},
        {"org.bluez.Error.Failed", "Not connected", true,
         "Peripheral disconnected: org.bluez.Error.Failed: Not connected"},
        // no reply: lost only when the link is down by then
        {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", false,
         "Peripheral disconnected: org.freedesktop.DBus.Error.NoReply: Did not receive a reply"},
        {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", true,
         "org.freedesktop.DBus.Error.NoReply: Did not receive a reply"},
        {"org.bluez.Error.NotReady", "Resource Not Ready", true,
         "org.bluez.Error.NotReady: Resource Not Ready"},
        {"org.bluez.Error.InProgress", "In Progress", false,
         "org.bluez.Error.InProgress: In Progress"},
    };
    for (const auto& c : cases) {
        // Names the expected text in any failure.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_text(c.name, c.message, c.link_up), c.text);
    }
}

}  // namespace
}  // namespace corvalt::ble::bluez
