"""scripts/run-simulated: simulated runs keep their own data and cache folders."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.environ.get("CORVALT_SOURCE_DIR",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run-simulated")

# Stands in for the application: reports the folders it was given and whether what it wrote
# last time is still there.
STUB = """#!/bin/bash
echo "app data=$XDG_DATA_HOME cache=$XDG_CACHE_HOME bus=${DBUS_SYSTEM_BUS_ADDRESS:+set}"
dir="$XDG_DATA_HOME/com.ru-duvud.ble-collector"
[ -e "$dir/collector.db" ] && echo "app found its database"
mkdir -p "$dir" && touch "$dir/collector.db"
"""


class RunSimulatedTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="corvalt-sim-")
        self.home = self.tmp.name
        self.stub = os.path.join(self.home, "corvalt")
        with open(self.stub, "w") as f:
            f.write(STUB)
        os.chmod(self.stub, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def run_simulated(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SYSTEM_BUS_ADDRESS")}
        env.update(HOME=self.home, CORVALT_BIN=self.stub)
        done = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def test_own_folders_printed_and_kept_between_runs(self):
        sim = os.path.join(self.home, ".local", "share", "corvalt-simulated")
        first = self.run_simulated()
        self.assertIn(f"run-simulated: simulated data in {sim}/data/com.ru-duvud.ble-collector",
                      first)
        self.assertIn(f"run-simulated: simulated cache in {sim}/cache/com.ru-duvud.ble-collector",
                      first)
        self.assertIn("run-simulated: press Start collection to hear the simulated counters",
                      first)
        self.assertIn(f"app data={sim}/data cache={sim}/cache bus=set", first)
        self.assertNotIn("app found its database", first)

        second = self.run_simulated()
        self.assertIn("app found its database", second)
        # The user's own data and cache folders were never touched.
        share = os.path.join(self.home, ".local", "share")
        self.assertEqual(sorted(os.listdir(share)), ["corvalt-simulated"])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".cache")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
