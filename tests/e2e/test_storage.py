"""Storage commands through the real bridge in the application window, on real files."""

import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_BINARY")


class StorageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_demo_dataset_then_table_and_series(self):
        status, summary = self.app.invoke("demo_ensure_dataset")
        self.assertEqual(status, "ok", summary)
        self.assertEqual(list(summary), ["created", "rows", "devices"])
        self.assertGreater(summary["rows"], 0)
        status, rows = self.app.invoke("demo_get_device_table_rows")
        self.assertEqual(status, "ok", rows)
        self.assertEqual(len(rows), summary["devices"])
        self.assertIn("rssi", rows[0])
        status, series = self.app.invoke("demo_get_chart_series", {"deviceIds": None})
        self.assertEqual(status, "ok", series)
        self.assertEqual(len(series), summary["devices"])
        self.assertTrue(all(s["samples"] for s in series))
        # A second call finds the dataset in place.
        self.assertEqual(self.app.invoke("demo_ensure_dataset")[1]["created"], False)

    def test_appended_samples_reach_the_table_and_the_file(self):
        rows = [
            {"deviceId": "00000000-0000-0000-0000-a1b2c3d4e5f6", "incremental": 3,
             "todayCount": 120, "synced": False, "speed": 1.5,
             "recordedAt": "2026-01-05 10:00:00"},
            {"deviceId": "00000000-0000-0000-0000-a1b2c3d4e5f6", "incremental": 4,
             "todayCount": 124, "synced": False, "speed": 2.0,
             "recordedAt": "2026-01-05 10:01:00"},
        ]
        self.assertEqual(self.app.invoke("append_device_samples", {"samples": rows}), ("ok", None))
        status, table = self.app.invoke("get_device_table_rows")
        self.assertEqual(status, "ok", table)
        mine = [r for r in table if r["id"] == rows[0]["deviceId"]]
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["todayCount"], 124)
        self.assertEqual(mine[0]["updatedAt"], "2026-01-05 10:01:00")
        with sqlite3.connect(os.path.join(self.app.data_dir, "collector.db")) as db:
            count = db.execute("SELECT COUNT(*) FROM tallo_device_samples WHERE device_id = ?",
                               (rows[0]["deviceId"],)).fetchone()[0]
        self.assertEqual(count, 2)

    def test_a_bad_batch_is_refused_whole(self):
        bad = [{"deviceId": "dev-x", "incremental": 1, "todayCount": 1, "synced": False,
                "speed": 0, "recordedAt": "2026-01-05 10:00:00"},
               {"deviceId": "dev-x", "incremental": "many", "todayCount": 1, "synced": False,
                "speed": 0, "recordedAt": "2026-01-05 10:01:00"}]
        status, text = self.app.invoke("append_device_samples", {"samples": bad})
        self.assertEqual(status, "err")
        self.assertTrue(text.startswith("invalid args `samples` for command `append_device_samples`"),
                        text)
        status, table = self.app.invoke("get_device_table_rows")
        self.assertFalse([r for r in table if r["id"] == "dev-x"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
