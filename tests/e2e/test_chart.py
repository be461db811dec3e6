"""The Chart and Export tabs in the real window, on a real database, in a pinned time zone.

The samples span 29 March to 1 April 2024 in Europe/Berlin, whose clocks jump from 02:00 to
03:00 on 31 March (a 23-hour day). The test build answers its save dialogs with a path in a
temporary folder (CORVALT_TEST_SAVE_DIR), so the PNG and CSV files are written for real.
"""

import glob
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_TEST_BINARY")
ZONE = "Europe/Berlin"
DAYS = ["2024-03-29", "2024-03-30", "2024-03-31", "2024-04-01"]
DEVICES = [f"wheel-{n:02d}" for n in range(10)]
HOSTILE = "<img src=x onerror=alert(1)>"
NAMES = {d: f"Wheel {n}" for n, d in enumerate(DEVICES)}
NAMES[DEVICES[9]] = HOSTILE
# The one sample that stands out: Wheel 0 at 12:30 on the short day.
PEAK = ("2024-03-31", 12, 60)


def samples():
    out = []
    for day in DAYS:
        for hour in range(24):
            if day == "2024-03-31" and hour == 2:
                continue  # 02:30 does not exist that night
            for n, device in enumerate(DEVICES):
                laps = 1 + (hour + n) % 20
                if n == 0 and (day, hour) == PEAK[:2]:
                    laps = PEAK[2]
                out.append({"deviceId": device, "incremental": laps, "todayCount": 100 + hour,
                            "synced": True, "speed": float(laps), "recordedAt":
                            f"{day} {hour:02d}:30:00"})
    return out


def seed(app):
    status, value = app.invoke("append_device_samples", {"samples": samples()})
    assert status == "ok", value
    with sqlite3.connect(os.path.join(app.data_dir, "collector.db")) as db:
        db.executemany("INSERT INTO tallo_device_profiles (device_id, name, updated_at) "
                       "VALUES (?, ?, '2024-04-01 00:00:00')", list(NAMES.items()))


def reload_page(app):
    app.execute("window.__stale = true; setTimeout(() => location.reload(), 0); return true")
    app.wait_for(lambda: app.execute(
        "return !window.__stale && document.readyState === 'complete'"), 30)
    app.find("//button[normalize-space()='Start collection']", 30)


def dialog_text(app):
    return app.execute("const p = document.querySelector('[role=dialog] p');"
                       "return p ? p.textContent : null;")


def close_message(app):
    app.click("//div[@role='dialog'][.//p]//button[normalize-space()='OK']")
    app.wait_for(lambda: dialog_text(app) is None, 10)


def chart_state(app):
    return app.execute("""
        const f = document.querySelector('#main-panel-chart [role=figure]');
        if (!f) return null;
        const legend = document.querySelectorAll('#main-panel-chart [role=group] button');
        return {drawn: f.dataset.drawn, series: Number(f.dataset.seriesCount),
                points: Number(f.dataset.points),
                legend: Array.from(legend).map(b => b.textContent)};""")


def wait_drawn(app, series, timeout=30):
    def ready():
        s = chart_state(app)
        return s if s and s["drawn"] == "true" and s["series"] == series else None
    try:
        return app.wait_for(ready, timeout)
    except AssertionError:
        print("chart state:", chart_state(app), "dialog:", dialog_text(app))
        raise


def stats(app):
    return app.execute("""
        const r = document.querySelector('#main-panel-chart [role=region][aria-label^="Statistics"]');
        return Array.from(r.children).map(c => c.lastElementChild.firstChild.textContent.trim());""")


@unittest.skipUnless(BINARY, "CORVALT_TEST_BINARY is not set")
class ChartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="corvalt-e2e-chart-")
        cls.saved = os.path.join(cls.home, "saved")
        os.makedirs(cls.saved)
        cls.app = App(BINARY, home=cls.home,
                      extra_env={"TZ": ZONE, "CORVALT_TEST_SAVE_DIR": cls.saved}).start()
        seed(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        reload_page(self.app)
        self.app.click("//button[@id='main-tab-chart']")

    def test_ten_devices_then_two_then_the_short_day(self):
        app = self.app
        state = wait_drawn(app, 10)
        # After a load the latest day is shown: 1 April, 24 samples of each device.
        self.assertEqual(state["points"], 240)
        self.assertEqual(sorted(state["legend"]), sorted(NAMES.values()))
        self.assertEqual(app.execute("return document.querySelectorAll('img').length"), 0)
        self.assertEqual(stats(app)[4], "240")
        app.find("//button[contains(normalize-space(), '2024-04-01 — 2024-04-01')]")
        coloured = app.execute("""
            const c = document.querySelector('#main-panel-chart [role=figure] canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4)
              if (Math.max(d[i], d[i+1], d[i+2]) - Math.min(d[i], d[i+1], d[i+2]) > 60) n++;
            return n;""")
        self.assertGreater(coloured, 2000, "no coloured points on the canvas")
        app.screenshot("chart-ten-devices")

        # Two devices through the device dialog.
        app.click("//*[@id='main-panel-chart']//button[contains(., 'Filter')]")
        app.click("//div[@role='dialog']//button[normalize-space()='Clear']")
        for name in ("Wheel 0", "Wheel 1"):
            app.click(f"//div[@role='dialog']//label[.//span[normalize-space()='{name}']]//input")
        app.click("//div[@role='dialog']//button[normalize-space()='OK']")
        state = wait_drawn(app, 2)
        self.assertEqual(sorted(state["legend"]), ["Wheel 0", "Wheel 1"])
        self.assertEqual(state["points"], 48)

        # The short day: 23 samples each, and the 12:30 sample sits at 12:30.
        app.click("//*[@id='main-panel-chart']//button[contains(., '2024-04-01 — 2024-04-01')]")
        # The calendar opens on April, the month of the chosen day.
        app.click("//div[@role='dialog']//button[contains(@aria-label, 'Previous')]")
        day = "//div[@role='dialog']//button[contains(@aria-label, 'March 31st')]"
        app.click(day)
        app.click(day)
        app.click("//div[@role='dialog']//button[normalize-space()='OK']")
        app.find("//button[contains(normalize-space(), '2024-03-31 — 2024-03-31')]")
        state = app.wait_for(lambda: (lambda s: s if s["points"] == 46 else None)(chart_state(app)))
        self.assertEqual(stats(app)[4], "46")
        self.assertEqual(stats(app)[1], "60")
        tooltip = self.hover_sample(hour=12.5, laps=PEAK[2], y_max=80)
        self.assertIn("Local time: 2024-03-31 12:30:00", tooltip)
        self.assertIn("Time of day: 12:30", tooltip)
        self.assertIn("Wheel 0", tooltip)
        app.screenshot("chart-short-day")

        # Three days across the change: 24 + 23 + 24 samples of each device.
        app.click("//*[@id='main-panel-chart']//button[contains(., '2024-03-31 — 2024-03-31')]")
        app.click("//div[@role='dialog']//button[contains(@aria-label, 'March 30th')]")
        app.click("//div[@role='dialog']//button[contains(@aria-label, 'Next')]")
        app.click("//div[@role='dialog']//button[contains(@aria-label, 'April 1st')]")
        app.click("//div[@role='dialog']//button[normalize-space()='OK']")
        app.find("//button[contains(normalize-space(), '2024-03-30 — 2024-04-01')]")
        app.wait_for(lambda: chart_state(app)["points"] == 142)
        self.assertEqual(stats(app)[4], "142")

    def hover_sample(self, hour, laps, y_max):
        """Moves the pointer onto the point at (hour, laps) and returns the tooltip's text."""
        app = self.app
        rect = app.execute("const r = document.querySelector('#main-panel-chart [role=figure]')"
                           ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
        left, top, width, height = rect
        x0, x1 = left + 56, left + width - 20
        y0, y1 = top + 32, top + height - 92
        x = round(x0 + hour / 24 * (x1 - x0))
        y = round(y1 - laps / y_max * (y1 - y0))
        app._request("POST", f"/session/{app.session}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "x": x - 30, "y": y},
                        {"type": "pointerMove", "duration": 100, "x": x, "y": y}]}]})
        return app.wait_for(lambda: app.execute(
            "const t = document.querySelector('#main-panel-chart [role=figure]').innerText;"
            "return t.includes('Local time') ? t : null;"), 10)

    def test_png_save_and_csv_export_write_real_files(self):
        app = self.app
        wait_drawn(app, 10)
        app.click("//button[@aria-label='Save the scatter chart as a PNG file']")
        text = app.wait_for(lambda: dialog_text(app), 20)
        self.assertTrue(text.startswith("Exported successfully.\n"), text)
        path = text.split("\n", 1)[1]
        self.assertEqual(os.path.dirname(path), self.saved)
        self.assertRegex(os.path.basename(path), r"^hourly-laps-scatter_\d{4}-\d{2}-\d{2}_\d{6}\.png$")
        with open(path, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(png), 10_000)
        close_message(app)

        app.click("//button[@id='main-tab-export']")
        export = "//*[@id='main-panel-export']//button[normalize-space()='Export']"
        app.click(export)
        text = app.wait_for(lambda: dialog_text(app), 20)
        self.assertEqual(text, "Exported successfully.\n" + os.path.join(self.saved, "ble-collector-export.csv"))
        close_message(app)
        with open(os.path.join(self.saved, "ble-collector-export.csv"), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        self.assertFalse(data.endswith(b"\r\n"))
        lines = data[3:].decode("utf-8").split("\r\n")
        self.assertEqual(lines[0], "时间,设备名称,设备ID,增量圈数,当天圈数,速度")
        self.assertEqual(len(lines), 1 + 240)
        self.assertTrue(all(line.startswith("2024-04-01 ") for line in lines[1:]))
        self.assertIn('2024-04-01 00:30:00,Wheel 0,wheel-00,1,100,1.00', lines)

        # One line per device and clock hour, speed = laps / 60.
        app.click("//*[@id='main-panel-export']//label[contains(., 'Merge by clock hour')]//input")
        app.click(export)
        app.wait_for(lambda: dialog_text(app), 20)
        close_message(app)
        with open(os.path.join(self.saved, "ble-collector-export.csv"), "rb") as f:
            lines = f.read()[3:].decode("utf-8").split("\r\n")
        self.assertIn('2024-04-01 05:00:00,Wheel 1,wheel-01,7,105,0.12', lines)
        self.assertEqual(len(lines), 1 + 240)


@unittest.skipUnless(BINARY, "CORVALT_TEST_BINARY is not set")
class FallbackCsvTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvalt-e2e-fallback-")
        # A save folder that does not exist: the native export fails when it writes.
        missing = os.path.join(self.home, "no-such-folder")
        self.app = App(BINARY, home=self.home,
                       extra_env={"TZ": ZONE, "CORVALT_TEST_SAVE_DIR": missing}).start()

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_a_failed_export_downloads_the_device_list_rows(self):
        app = self.app
        seed(app)
        reload_page(app)
        app.click("//button[@id='main-tab-chart']")
        wait_drawn(app, 10)
        app.click("//button[@id='main-tab-export']")
        app.click("//*[@id='main-panel-export']//button[normalize-space()='Export']")
        text = app.wait_for(lambda: dialog_text(app), 20)
        self.assertTrue(text.startswith(
            "Exported CSV from the current table instead. Offline or DB reason: "), text)
        downloads = os.path.join(self.home, "Downloads")
        files = app.wait_for(lambda: glob.glob(os.path.join(
            downloads, "ble-collector-export_day_ui_*.csv")), 20)
        self.assertEqual(len(files), 1, files)
        self.assertRegex(os.path.basename(files[0]),
                         r"^ble-collector-export_day_ui_\d{4}-\d{2}-\d{2}_\d{4}\.csv$")
        with open(files[0], "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), data[:10])
        lines = data[3:].decode("utf-8").split("\r\n")
        self.assertEqual(lines[0], "时间,设备名称,设备ID,增量圈数,当天圈数,速度")
        # One line per device of the list: its latest sample, 23:30 on 1 April.
        self.assertEqual(len(lines), 1 + len(DEVICES))
        self.assertIn("2024-04-01 23:30:00,Wheel 0,wheel-00,4,123,4.00", lines)
        self.assertIn(f"2024-04-01 23:30:00,{HOSTILE},wheel-09,13,123,13.00", lines)
        close_message(app)
        # The page keeps working: the button is free again.
        app.find("//*[@id='main-panel-export']//button[normalize-space()='Export' and not(@disabled)]")


if __name__ == "__main__":
    unittest.main(verbosity=2)
