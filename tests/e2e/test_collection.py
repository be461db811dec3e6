"""Collection in the real window against the fake BlueZ on a private bus."""

import glob
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import unittest

import dbus  # python3-dbus, as the fake itself

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App, FakeBlueZ  # noqa: E402

BINARY = os.environ.get("CORVALT_BINARY")
IDS = [f"00000000-0000-0000-0000-c0ffee00000{i}" for i in range(3)]
NAMES = ["Wheel-1", "Wheel-2", "Wheel-3"]

# Collects the page's events from the moment it subscribes, through the real bridge.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__e2eEvents = [];
Promise.all(['tallo-device', 'ble-debug-log', 'device-init-ready', 'device-name-updated']
  .map(name => window.__CORVALT__.listen(name, p => window.__e2eEvents.push([name, p]))))
  .then(() => done(true));
"""


def rows(db_path, sql, *params):
    with sqlite3.connect(db_path) as db:
        return db.execute(sql, params).fetchall()


def log_lines(log_dir):
    """The lines of every day's log file, oldest day first (a run may cross midnight)."""
    out = []
    for path in sorted(glob.glob(os.path.join(log_dir, "*.log"))):
        with open(path, encoding="utf-8") as f:
            out += f.read().splitlines()
    return out


def find_or_show(app, xpath, shot, timeout):
    """Finds the element; when it does not come, prints what the window shows and saves it."""
    try:
        return app.find(xpath, timeout=timeout)
    except AssertionError:
        print(app.visible_texts())
        app.screenshot(shot)
        raise


def restart_bluez(fake, down_ms):
    """bluetoothd restarting: org.bluez has no owner for down_ms, then the fake owns it again."""
    bus = dbus.bus.BusConnection(fake.address)
    try:
        control = bus.get_object("com.corvalt.FakeBlueZ", "/com/corvalt/fake")
        control.Restart(dbus.UInt32(down_ms), dbus_interface="com.corvalt.FakeBlueZ")
    finally:
        bus.close()


class CollectionTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvalt-e2e-collect-")
        # Counters whose names are read over GATT at initialisation (the fake's own names
        # lack the product prefix, so they are listed only once named).
        self.fake = FakeBlueZ("--counters", "3")
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.fake.address}

    def tearDown(self):
        self.fake.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def app(self):
        return App(BINARY, home=self.home, extra_env=self.env)

    def test_bridge_carries_scan_events(self):
        with self.app() as app:
            self.assertTrue(app.execute_async(LISTEN))
            self.assertEqual(app.invoke("ble_start_scan"), ("ok", None))
            events = app.wait_for(lambda: app.execute(
                "return window.__e2eEvents.length > 20 && window.__e2eEvents"), 30)
            kinds = {name for name, _ in events}
            self.assertIn("tallo-device", kinds)
            self.assertIn("ble-debug-log", kinds)
            traces = [p["trace"] for name, p in events if name == "ble-debug-log"]
            self.assertEqual(traces[:2], ["adapter_info", "scan_start"])
            self.assertIn("mfg_data", traces)
            ready = app.wait_for(lambda: app.execute(
                "return window.__e2eEvents.filter(e => e[0] === 'device-init-ready')"
                ".map(e => e[1])").__len__() == 3 and app.execute(
                "return window.__e2eEvents.filter(e => e[0] === 'device-init-ready')"
                ".map(e => e[1])"), 60)
            self.assertEqual(sorted(p["name"] for p in ready), NAMES)
            self.assertEqual(sorted(p["deviceId"] for p in ready), IDS)
            # A second start while running only reports it.
            self.assertEqual(app.invoke("ble_start_scan"), ("ok", None))
            app.wait_for(lambda: app.execute(
                "return window.__e2eEvents.some(e => e[0] === 'ble-debug-log'"
                " && e[1].trace === 'scan_info')"), 10)
            self.assertEqual(app.invoke("ble_stop_scan"), ("ok", None))
            app.wait_for(lambda: app.execute(
                "return window.__e2eEvents.some(e => e[0] === 'ble-debug-log'"
                " && e[1].trace === 'scan_stop')"), 10)
            # The day's log file has the run's two lines, once each, in order.
            stamp = r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] "
            ble = [line for line in log_lines(app.log_dir) if "BLE scan" in line]
            self.assertEqual(len(ble), 2, ble)
            self.assertRegex(ble[0], stamp + "BLE scan started$")
            self.assertRegex(ble[1], stamp + "BLE scan stop requested$")
        calls = self.fake.calls()
        self.assertTrue(any(c.startswith(f"WriteValue C0:FF:EE:00:00:00 ffe1 request @date")
                            for c in calls), calls)

    def test_collect_from_the_table_rename_and_restart(self):
        with self.app() as app:
            app.click("//button[normalize-space()='Start collection']")
            # The counters appear under the names they report once initialised.
            for name in NAMES:
                app.find(f"//*[normalize-space()='{name}']", timeout=60)
            db = os.path.join(app.data_dir, "collector.db")
            stored = app.wait_for(lambda: len(rows(
                db, "SELECT DISTINCT device_id FROM tallo_device_samples")) == 3, 30)
            self.assertTrue(stored)
            self.assertEqual(sorted(rows(db, "SELECT name FROM tallo_device_profiles")),
                             [(n,) for n in NAMES])

            # The scan log window shows the live trace.
            app.click("//button[normalize-space()='BLE scan log (debug)']")
            app.find("//*[contains(normalize-space(), 'Tallo CID 0x07D7')]", timeout=20)
            app.screenshot("collection-log")
            app.click("//button[normalize-space()='Close']")

            # Rename the first counter from the table.
            app.click(f"//button[@aria-label='Rename {NAMES[0]}']", timeout=30)
            field = app.find(f"//input[@aria-label='Edit device name {IDS[0]}']")
            # Typed as a user would: erase the current name, then the new one.
            app._request("POST", f"/session/{app.session}/element/{field}/value",
                         {"text": "\ue010" + "\ue003" * 20 + "Attic wheel"})
            app.click("//button[normalize-space()='Save']")
            find_or_show(app, "//*[normalize-space()='Attic wheel']", "failure-rename", 30)
            app.wait_for(lambda: rows(db, "SELECT name FROM tallo_device_profiles "
                                          "WHERE device_id = ?", IDS[0]) == [("Attic wheel",)], 15)
            app.screenshot("collection-renamed")

        self.assertTrue(any("@setnameAttic wheel/" in c for c in self.fake.calls()))
        # After a restart the table reads the stored name before any collection runs.
        with self.app() as app:
            find_or_show(app, "//*[normalize-space()='Attic wheel']", "failure-restart", 30)

    def test_bluez_restart_shows_the_run_stopped_and_a_new_start_collects(self):
        getname = "WriteValue C0:FF:EE:00:00:00 ffe1 request @getname/"
        with self.app() as app:
            app.click("//button[normalize-space()='Start collection']")
            app.find(f"//*[normalize-space()='{NAMES[0]}']", timeout=60)
            app.find("//button[normalize-space()='Stop collection']")
            app.wait_for(lambda: self.fake.calls().count(getname) >= 1, 60)
            reads = self.fake.calls().count(getname)
            restart_bluez(self.fake, 500)
            # The run ended with BlueZ: the button says so without being pressed.
            find_or_show(app, "//button[normalize-space()='Start collection']",
                         "failure-bluez-restart", 30)
            app.wait_for(lambda: "Restarted" in self.fake.calls(), 20)
            app.click("//button[normalize-space()='Start collection']")
            app.find("//button[normalize-space()='Stop collection']", timeout=30)
            # The counter is heard and initialised again in the new run.
            app.wait_for(lambda: self.fake.calls().count(getname) > reads, 60)
            app.screenshot("collection-after-bluez-restart")


if __name__ == "__main__":
    unittest.main(verbosity=2)
