#!/usr/bin/python3
"""A stand-in for BlueZ on a private D-Bus bus, playing adapters and lap counters.

It owns org.bluez and serves the object tree the BlueZ backend reads: adapters
(org.bluez.Adapter1), devices (org.bluez.Device1) that advertise while discovery runs,
and on connection the counters' GATT service FFE0 with FFE1 (commands) and FFE4
(replies as notifications). Counters encipher their day counts with their own AES here
(python cryptography), independent of the code under test.

Tests steer it at run time through com.corvalt.FakeBlueZ on /com/corvalt/fake (add or
remove devices, script faults, read the log of calls it received). It prints READY on
stdout once it owns its names.
"""

import argparse
import datetime
import os
import random
import struct
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLUEZ = "org.bluez"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
CONTROL_IFACE = "com.corvalt.FakeBlueZ"
CONTROL_PATH = "/com/corvalt/fake"

TALLO_CID = 0x07D7
SVC_FFE0 = "0000ffe0-0000-1000-8000-00805f9b34fb"
CHR_FFE1 = "0000ffe1-0000-1000-8000-00805f9b34fb"
CHR_FFE4 = "0000ffe4-0000-1000-8000-00805f9b34fb"
SVC_GENERIC = "00001801-0000-1000-8000-00805f9b34fb"

DEFAULT_KEY = "7c3e91a5d04b68f2e19a7d30c5b84f6e"


class BluezError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


def ay(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature="y")


class Fake:
    """Shared state: the object tree, the call log and the options."""

    def __init__(self, bus, args):
        self.bus = bus
        self.args = args
        self.key = bytes.fromhex(args.key)
        self.root = ObjectManager(bus, self)
        self.adapters = []
        self.devices = {}  # address -> Device
        self.calls = []
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.emitted = 0
        self.interval_ms = args.interval_ms
        self.timer = GLib.timeout_add(self.interval_ms, self.tick)

    def log(self, text):
        self.calls.append(text)
        if len(self.calls) > 20000:
            del self.calls[:10000]
        if self.log_file:
            self.log_file.write(text + "\n")

    def encrypt(self, plain):
        enc = Cipher(algorithms.AES(self.key), modes.ECB()).encryptor()
        return enc.update(plain) + enc.finalize()

    def adapter(self, index=0):
        return self.adapters[index] if index < len(self.adapters) else None

    def discovering(self):
        return any(a.discovering() for a in self.adapters)

    def tick(self):
        try:
            for dev in list(self.devices.values()):
                dev.advertise_tick()
        except Exception as e:  # never let the main loop die
            self.log("tick error: %r" % (e,))
        return True


class PropsObject(dbus.service.Object):
    """An object with BlueZ-style properties on one or more interfaces."""

    def __init__(self, fake, path):
        self.fake = fake
        self.path = path
        self.props = {}
        super().__init__(fake.bus, path)

    def set_prop(self, iface, name, value, signal=True, force=False):
        old = self.props.setdefault(iface, {}).get(name)
        self.props[iface][name] = value
        if signal and (force or old != value):
            self.PropertiesChanged(iface, {name: value}, [])

    def set_props(self, iface, values):
        self.props.setdefault(iface, {}).update(values)
        self.PropertiesChanged(iface, values, [])

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        try:
            return self.props[iface][name]
        except KeyError:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such property " + name)

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dbus.Dictionary(self.props.get(iface, {}), signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, iface, name, value):
        self.fake.log("Set %s %s" % (self.path, name))
        if iface == ADAPTER_IFACE and name == "Powered":
            self.set_prop(iface, name, dbus.Boolean(bool(value)))
            return
        raise BluezError("org.freedesktop.DBus.Error.PropertyReadOnly", "read only")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def managed(self):
        return {iface: dbus.Dictionary(p, signature="sv") for iface, p in self.props.items()}

    def announce(self):
        self.fake.root.InterfacesAdded(dbus.ObjectPath(self.path), self.managed())

    def retire(self):
        self.fake.root.InterfacesRemoved(dbus.ObjectPath(self.path), list(self.props.keys()))
        self.remove_from_connection()


class ObjectManager(dbus.service.Object):
    def __init__(self, bus, fake):
        self.fake = fake
        super().__init__(bus, "/")

    @dbus.service.method(OM_IFACE, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        self.fake.log("GetManagedObjects")
        out = {}
        for a in self.fake.adapters:
            out[dbus.ObjectPath(a.path)] = a.managed()
        for d in self.fake.devices.values():
            if d.present:
                out[dbus.ObjectPath(d.path)] = d.managed()
                for o in d.gatt_objects:
                    out[dbus.ObjectPath(o.path)] = o.managed()
        return out

    @dbus.service.signal(OM_IFACE, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM_IFACE, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropsObject):
    def __init__(self, fake, index, powered):
        self.index = index
        self.name = "hci%d" % index
        super().__init__(fake, "/org/bluez/" + self.name)
        self.address = "00:1A:7D:DA:71:%02X" % (index + 1)
        self.sessions = set()  # senders with a discovery running
        self.filters = {}
        self.props[ADAPTER_IFACE] = {
            "Address": self.address,
            "AddressType": "public",
            "Name": "fake-" + self.name,
            "Alias": "fake-" + self.name,
            "Powered": dbus.Boolean(powered),
            "Discovering": dbus.Boolean(False),
            "UUIDs": dbus.Array([], signature="s"),
        }

    def discovering(self):
        return bool(self.sessions) and bool(self.props[ADAPTER_IFACE]["Powered"])

    def powered(self):
        return bool(self.props[ADAPTER_IFACE]["Powered"])

    @dbus.service.method(ADAPTER_IFACE, in_signature="a{sv}", sender_keyword="sender")
    def SetDiscoveryFilter(self, flt, sender=None):
        parts = " ".join("%s=%s" % (k, flt[k]) for k in sorted(flt.keys()))
        self.fake.log("SetDiscoveryFilter %s %s" % (self.name, parts))
        self.filters[sender] = dict(flt)

    @dbus.service.method(ADAPTER_IFACE, sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        self.fake.log("StartDiscovery %s" % self.name)
        if not self.powered():
            raise BluezError("org.bluez.Error.NotReady", "Resource Not Ready")
        if sender in self.sessions:
            raise BluezError("org.bluez.Error.InProgress", "Operation already in progress")
        self.sessions.add(sender)
        self.set_prop(ADAPTER_IFACE, "Discovering", dbus.Boolean(True))

    @dbus.service.method(ADAPTER_IFACE, sender_keyword="sender")
    def StopDiscovery(self, sender=None):
        self.fake.log("StopDiscovery %s" % self.name)
        if sender not in self.sessions:
            raise BluezError("org.bluez.Error.Failed", "No discovery started")
        self.sessions.discard(sender)
        if not self.sessions:
            self.set_prop(ADAPTER_IFACE, "Discovering", dbus.Boolean(False))

    @dbus.service.method(ADAPTER_IFACE, in_signature="o")
    def RemoveDevice(self, path):
        self.fake.log("RemoveDevice %s" % path)
        for addr, d in list(self.fake.devices.items()):
            if d.path == path:
                self.fake.remove_device(addr)
                return
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")


class Gatt(PropsObject):
    pass


class Characteristic(PropsObject):
    def __init__(self, fake, device, path, uuid, service_path, flags):
        self.device = device
        self.uuid = uuid
        super().__init__(fake, path)
        self.props[CHAR_IFACE] = {
            "UUID": uuid,
            "Service": dbus.ObjectPath(service_path),
            "Flags": dbus.Array(flags, signature="s"),
            "Value": ay(b""),
            "Notifying": dbus.Boolean(False),
        }

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}", async_callbacks=("ok", "err"))
    def WriteValue(self, value, options, ok, err):
        data = bytes(value)
        kind = str(options.get("type", "request"))
        self.fake.log("WriteValue %s %s %s %s" % (self.device.address, self.uuid[4:8], kind,
                                                   data.decode("utf-8", "replace")))
        self.device.on_write(self, data, kind, ok, err)

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        self.fake.log("ReadValue %s %s" % (self.device.address, self.uuid[4:8]))
        return self.props[CHAR_IFACE]["Value"]

    @dbus.service.method(CHAR_IFACE)
    def StartNotify(self):
        self.fake.log("StartNotify %s %s" % (self.device.address, self.uuid[4:8]))
        if not self.device.connected():
            raise BluezError("org.bluez.Error.NotConnected", "Not Connected")
        if self.device.faults.get("notify_error"):
            raise BluezError("org.bluez.Error.Failed", str(self.device.faults["notify_error"]))
        self.set_prop(CHAR_IFACE, "Notifying", dbus.Boolean(True))

    @dbus.service.method(CHAR_IFACE)
    def StopNotify(self):
        self.fake.log("StopNotify %s %s" % (self.device.address, self.uuid[4:8]))
        if not self.props[CHAR_IFACE]["Notifying"]:
            raise BluezError("org.bluez.Error.Failed", "No notify session started")
        self.set_prop(CHAR_IFACE, "Notifying", dbus.Boolean(False))

    def send(self, data):
        if not self.props[CHAR_IFACE]["Notifying"]:
            return
        self.set_prop(CHAR_IFACE, "Value", ay(data), force=True)


class Device(PropsObject):
    """A peripheral; a counter when `counter` is set, else any advertiser."""

    def __init__(self, fake, adapter, address, name, counter=True, laps=None, mfg=None):
        self.adapter = adapter
        self.address = address.upper()
        super().__init__(fake, "%s/dev_%s" % (adapter.path, self.address.replace(":", "_")))
        self.counter = counter
        self.name = name
        self.laps = random.randint(0, 500) if laps is None else laps
        self.date_override = None
        self.last_day = self.today()
        self.custom_mfg = mfg  # dict cid -> bytes for non-counters
        self.present = False
        self.advertising = True
        self.gatt_objects = []
        self.faults = {}
        self.rise_every = max(1, fake.args.rise_every)
        self.ticks = 0
        self.service_data = {}
        self.uuids = []
        self.sent_extras = False
        dev = {
            "Address": self.address,
            "AddressType": "random",
            "Alias": name or self.address.replace(":", "-"),
            "Adapter": dbus.ObjectPath(adapter.path),
            "Paired": dbus.Boolean(False),
            "Trusted": dbus.Boolean(False),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "RSSI": dbus.Int16(-60),
            "UUIDs": dbus.Array([], signature="s"),
            "ManufacturerData": dbus.Dictionary({}, signature="qv"),
        }
        if name:
            dev["Name"] = name
        self.props[DEVICE_IFACE] = dev

    # ---- advertising ----
    def today(self):
        if self.date_override is not None:
            return self.date_override
        d = datetime.date.today()
        return d.year * 10000 + d.month * 100 + d.day

    def payload(self):
        if not self.counter:
            return self.custom_mfg or {}
        date = self.today()
        if date != self.last_day:
            self.last_day = date
            self.laps = 0
        plain = bytes([1, 10]) + struct.pack("<IH", date, self.laps & 0xFFFF) + os.urandom(8)
        return {TALLO_CID: self.fake.encrypt(plain)}

    def mfg_value(self):
        return dbus.Dictionary({dbus.UInt16(cid): ay(data) for cid, data in self.payload().items()},
                               signature="qv")

    def advertise_tick(self):
        if not self.advertising or not self.adapter.discovering():
            return
        self.ticks += 1
        if self.counter and self.ticks % self.rise_every == 0:
            self.laps = min(0xFFFF, self.laps + random.randint(0, 3))
        mfg = self.mfg_value()
        rssi = dbus.Int16(-50 - random.randint(0, 30))
        changes = {"ManufacturerData": mfg, "RSSI": rssi}
        if self.service_data or self.uuids:
            changes["ServiceData"] = dbus.Dictionary(
                {k: ay(v) for k, v in self.service_data.items()}, signature="sv")
            changes["UUIDs"] = dbus.Array(self.uuids, signature="s")
        if not self.present:
            self.present = True
            self.props[DEVICE_IFACE].update(changes)
            self.announce()
        else:
            self.set_props(DEVICE_IFACE, changes)
        self.fake.emitted += 1

    # ---- connection ----
    def connected(self):
        return bool(self.props[DEVICE_IFACE]["Connected"])

    @dbus.service.method(DEVICE_IFACE, async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        self.fake.log("Connect %s" % self.address)
        if not self.adapter.powered():
            err(BluezError("org.bluez.Error.NotReady", "Resource Not Ready"))
            return
        failures = int(self.faults.get("connect_fail_count", 0))
        if failures != 0:
            if failures > 0:
                self.faults["connect_fail_count"] = failures - 1
            err(BluezError("org.bluez.Error.Failed",
                           str(self.faults.get("connect_error", "Software caused connection abort"))))
            return
        delay = int(self.faults.get("connect_delay_ms", 0))

        def finish():
            if not self.present:
                err(BluezError("org.freedesktop.DBus.Error.UnknownObject", "Device gone"))
                return False
            if not self.connected():
                self.set_prop(DEVICE_IFACE, "Connected", dbus.Boolean(True))
                self.resolve_services()
            ok()
            return False

        if delay > 0:
            GLib.timeout_add(delay, finish)
        else:
            finish()

    @dbus.service.method(DEVICE_IFACE)
    def Disconnect(self):
        self.fake.log("Disconnect %s" % self.address)
        self.drop_link()

    def resolve_services(self):
        if self.faults.get("no_resolve"):
            return
        missing = int(self.faults.get("chars_missing", 0))
        if missing > 0:
            self.faults["chars_missing"] = missing - 1
        svc_path = self.path + "/service0010"
        svc = Gatt(self.fake, svc_path)
        objs = [svc]
        if self.counter and missing == 0:
            svc.props[SERVICE_IFACE] = {"UUID": SVC_FFE0, "Primary": dbus.Boolean(True),
                                        "Device": dbus.ObjectPath(self.path)}
            objs.append(Characteristic(self.fake, self, svc_path + "/char0011", CHR_FFE1, svc_path,
                                       ["write", "write-without-response"]))
            objs.append(Characteristic(self.fake, self, svc_path + "/char0014", CHR_FFE4, svc_path,
                                       ["notify"]))
        else:
            svc.props[SERVICE_IFACE] = {"UUID": SVC_GENERIC, "Primary": dbus.Boolean(True),
                                        "Device": dbus.ObjectPath(self.path)}
        self.gatt_objects = objs
        for o in objs:
            o.announce()
        self.set_prop(DEVICE_IFACE, "ServicesResolved", dbus.Boolean(True))

    def drop_link(self):
        if self.props[DEVICE_IFACE]["ServicesResolved"]:
            self.set_prop(DEVICE_IFACE, "ServicesResolved", dbus.Boolean(False))
        for o in reversed(self.gatt_objects):
            o.retire()
        self.gatt_objects = []
        if self.connected():
            self.set_prop(DEVICE_IFACE, "Connected", dbus.Boolean(False))

    def notify_char(self):
        for o in self.gatt_objects:
            if isinstance(o, Characteristic) and o.uuid == CHR_FFE4:
                return o
        return None

    def on_write(self, char, data, kind, ok, err):
        if not self.connected():
            err(BluezError("org.bluez.Error.NotConnected", "Not Connected"))
            return
        if self.faults.get("write_error"):
            err(BluezError("org.bluez.Error.Failed", str(self.faults["write_error"])))
            return
        if kind == "request" and self.faults.get("write_request_error"):
            err(BluezError("org.bluez.Error.NotPermitted", str(self.faults["write_request_error"])))
            return
        ok()
        if self.faults.get("disconnect_on_write"):
            GLib.timeout_add(20, lambda: (self.drop_link(), False)[1])
            return
        if char.uuid != CHR_FFE1 or self.faults.get("silent"):
            return
        reply = self.answer(data.decode("utf-8", "replace"))
        if reply is None:
            return
        delay = int(self.faults.get("reply_delay_ms", 10))

        def send():
            target = self.notify_char()
            if target is not None:
                for extra in self.faults.get("noise_before", []) or []:
                    target.send(str(extra).encode())
                target.send(reply)
            return False

        GLib.timeout_add(max(1, delay), send)

    def answer(self, text):
        if text.startswith("@date") and text.endswith("/") and len(text) == 20:
            return b"SetDateOK\r\n"
        if text == "@getname/":
            return ("[n]%s[/n]" % (self.name or "")).encode() + b"\x00"
        if text.startswith("@setname") and text.endswith("/") and len(text) > 9:
            self.name = text[8:-1]
            self.set_props(DEVICE_IFACE, {"Name": self.name, "Alias": self.name})
            return b"SetNameOK"
        if text == "@flashled/":
            return b"flashledOK\x00"
        return None


class Control(dbus.service.Object):
    def __init__(self, bus, fake):
        self.fake = fake
        super().__init__(bus, CONTROL_PATH)

    def device(self, address):
        d = self.fake.devices.get(address.upper())
        if d is None:
            raise BluezError("com.corvalt.FakeBlueZ.Error.NoDevice", address)
        return d

    @dbus.service.method(CONTROL_IFACE, in_signature="ssia{sv}", out_signature="o")
    def AddCounter(self, address, name, laps, options):
        a = self.fake.adapter(int(options.get("adapter", 0)))
        if a is None:
            raise BluezError("com.corvalt.FakeBlueZ.Error.NoAdapter", "no adapter")
        d = Device(self.fake, a, address, name or None, True, None if laps < 0 else laps)
        self.fake.devices[d.address] = d
        if options.get("present"):
            d.present = True
            d.props[DEVICE_IFACE]["ManufacturerData"] = d.mfg_value()
            d.announce()
        return dbus.ObjectPath(d.path)

    @dbus.service.method(CONTROL_IFACE, in_signature="ssa{qay}", out_signature="o")
    def AddAdvertiser(self, address, name, mfg):
        """A device that is no counter: any companies' payloads, or a short 0x07D7 one."""
        a = self.fake.adapter(0)
        d = Device(self.fake, a, address, name or None, False,
                   mfg={int(k): bytes(v) for k, v in mfg.items()})
        self.fake.devices[d.address] = d
        return dbus.ObjectPath(d.path)

    @dbus.service.method(CONTROL_IFACE, in_signature="sa{say}as")
    def SetServiceData(self, address, data, uuids):
        """Service data and advertised services of a device, sent with its next advertisement."""
        d = self.device(address)
        d.service_data = {str(k): bytes(v) for k, v in data.items()}
        d.uuids = [str(u) for u in uuids]

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def RemoveDevice(self, address):
        self.fake.remove_device(address.upper())

    @dbus.service.method(CONTROL_IFACE, in_signature="sq")
    def SetLaps(self, address, laps):
        self.device(address).laps = int(laps)

    @dbus.service.method(CONTROL_IFACE, in_signature="su")
    def SetDate(self, address, date):
        """Moves the device's clock; a different day starts again at zero laps."""
        d = self.device(address)
        d.date_override = int(date) if date else None
        if d.today() != d.last_day:
            d.last_day = d.today()
            d.laps = 0

    @dbus.service.method(CONTROL_IFACE, in_signature="sb")
    def SetAdvertising(self, address, on):
        self.device(address).advertising = bool(on)

    @dbus.service.method(CONTROL_IFACE, in_signature="ssv")
    def SetFault(self, address, fault, value):
        d = self.device(address)
        if isinstance(value, dbus.Array):
            value = [str(x) for x in value]
        d.faults[str(fault)] = value

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def DropLink(self, address):
        self.device(address).drop_link()

    @dbus.service.method(CONTROL_IFACE, in_signature="say")
    def Notify(self, address, data):
        c = self.device(address).notify_char()
        if c is not None:
            c.send(bytes(data))

    @dbus.service.method(CONTROL_IFACE, in_signature="ib")
    def SetPowered(self, index, on):
        a = self.fake.adapter(index)
        if a is not None:
            a.set_prop(ADAPTER_IFACE, "Powered", dbus.Boolean(on))

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def Calls(self):
        return dbus.Array(self.fake.calls, signature="s")

    @dbus.service.method(CONTROL_IFACE)
    def ClearCalls(self):
        self.fake.calls = []

    @dbus.service.method(CONTROL_IFACE, out_signature="a{sv}")
    def Stats(self):
        return {"emitted": dbus.UInt64(self.fake.emitted),
                "devices": dbus.UInt32(len(self.fake.devices))}

    @dbus.service.method(CONTROL_IFACE, in_signature="u")
    def SetInterval(self, ms):
        GLib.source_remove(self.fake.timer)
        self.fake.interval_ms = max(1, int(ms))
        self.fake.timer = GLib.timeout_add(self.fake.interval_ms, self.fake.tick)

    @dbus.service.method(CONTROL_IFACE, in_signature="i", out_signature="as")
    def DiscoverySessions(self, index):
        """The unique bus names that have a discovery running on the adapter."""
        a = self.fake.adapter(index)
        return dbus.Array(sorted(a.sessions) if a else [], signature="s")

    @dbus.service.method(CONTROL_IFACE, in_signature="u")
    def Restart(self, down_ms):
        """Plays bluetoothd restarting: links drop, discoveries and what was heard are
        forgotten, org.bluez has no owner for down_ms, then the same adapters come back."""
        self.fake.log("Restart %d" % down_ms)

        def go_down():
            for d in self.fake.devices.values():
                d.drop_link()
                d.present = False
            for a in self.fake.adapters:
                a.sessions.clear()
                a.filters.clear()
                a.set_prop(ADAPTER_IFACE, "Discovering", dbus.Boolean(False))
            self.fake.bus.release_name(BLUEZ)
            GLib.timeout_add(max(1, int(down_ms)), come_back)
            return False

        def come_back():
            take_bluez_name(self.fake.bus)
            self.fake.log("Restarted")
            return False

        # After the reply: the caller may have reached us through the name that goes.
        GLib.idle_add(go_down)

    @dbus.service.method(CONTROL_IFACE)
    def Quit(self):
        GLib.idle_add(lambda: (loop.quit(), False)[1])


def remove_device(self, address):
    d = self.devices.pop(address, None)
    if d is None:
        return
    d.drop_link()
    if d.present:
        d.retire()
    else:
        d.remove_from_connection()


Fake.remove_device = remove_device


def take_bluez_name(bus):
    reply = bus.request_name(BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        raise RuntimeError("cannot own " + BLUEZ)


def main():
    global loop
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--adapters", type=int, default=1, help="number of adapters (0: none)")
    p.add_argument("--powered-off", action="store_true", help="adapters start powered off")
    p.add_argument("--counters", type=int, default=0, help="counters to create at start")
    # Short enough for the device-name rule (at most 12 characters) up to 99999 counters,
    # so every counter can be initialised.
    p.add_argument("--names", default="Wheel-", help="name prefix of those counters")
    p.add_argument("--interval-ms", type=int, default=100, help="advertising interval")
    p.add_argument("--rise-every", type=int, default=5, help="ticks between lap rises")
    p.add_argument("--key", default=DEFAULT_KEY, help="AES-128 key, 32 hex digits")
    p.add_argument("--log", help="append the calls received to this file")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--fault", action="append", default=[], metavar="NAME=VALUE",
                   help="fault for the counters created at start, e.g. connect_delay_ms=2000, "
                        "connect_fail_count=-1, silent=1, disconnect_on_write=1, chars_missing=1, "
                        "no_resolve=1, reply_delay_ms=500, write_error=text, notify_error=text")
    p.add_argument("--extras", action="store_true",
                   help="also an advertiser of another company (0x004C, 25 bytes), one with a "
                        "short 0x07D7 payload (12 bytes) and a counter named without the prefix")
    args = p.parse_args()
    random.seed(args.seed)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    bus = dbus.bus.BusConnection(address) if address else dbus.SystemBus()
    fake = Fake(bus, args)
    for i in range(args.adapters):
        fake.adapters.append(Adapter(fake, i, not args.powered_off))
    faults = {}
    for f in args.fault:
        name, _, value = f.partition("=")
        faults[name] = int(value) if value.lstrip("-").isdigit() else value
    for i in range(args.counters if args.adapters else 0):
        addr = "C0:FF:EE:00:%02X:%02X" % (i // 256, i % 256)
        d = Device(fake, fake.adapters[0], addr, "%s%d" % (args.names, i + 1))
        d.faults.update(faults)
        fake.devices[d.address] = d
    if args.extras and args.adapters:
        extras = [
            Device(fake, fake.adapters[0], "4C:00:00:00:00:01", "Phone", False,
                   mfg={0x004C: bytes(range(25))}),
            Device(fake, fake.adapters[0], "07:D7:00:00:00:0C", "TalloDavoduz-short", False,
                   mfg={TALLO_CID: bytes(12)}),
            Device(fake, fake.adapters[0], "C0:FF:EE:00:FF:01", "Spare wheel"),
        ]
        for d in extras:
            fake.devices[d.address] = d
    control = Control(bus, fake)
    # Released when this object goes, so it lives as long as the loop. org.bluez is taken
    # without one, so that Restart can give it up and take it again.
    control_name = dbus.service.BusName(CONTROL_IFACE, bus, do_not_queue=True)
    take_bluez_name(bus)
    loop = GLib.MainLoop()
    print("READY", flush=True)
    loop.run()
    del control_name, control


if __name__ == "__main__":
    main()
