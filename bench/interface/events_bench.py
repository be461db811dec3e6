#!/usr/bin/python3
"""The interface under a steady stream of device events.

Thirty fake counters advertise every 200 ms while collection runs in the real window. The
page's cost per "tallo-device" event is the web process's CPU time (user + system) divided
by the number of events the page received (an upper bound: it includes layout and paint);
the resident memory of the UI, web and network processes is read at minute 1 and at the
end. Usage: bench/interface/events_bench.py [build-dir] [minutes]   (default: build 10)
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from corvalt_e2e import App, FakeBlueZ  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")

COUNT = """
const done = arguments[arguments.length - 1];
window.__benchEvents = 0;
window.__CORVALT__.listen('tallo-device', () => { window.__benchEvents++; }).then(() => done(true));
"""


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True,
                         text=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp, comm = line.split(None, 2)
        children.setdefault(int(pp), []).append((int(p), comm.strip()))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def app_processes(driver_pid):
    """(ui, web, network) pids of the application started by the driver."""
    procs = descendants(driver_pid)
    ui = next(p for p, c in procs if c.startswith("corvalt"))
    mine = descendants(ui)
    web = next(p for p, c in mine if c.startswith("WebKitWebProces"))
    net = next(p for p, c in mine if c.startswith("WebKitNetworkPr"))
    return ui, web, net


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    fake = FakeBlueZ("--counters", "30", "--interval-ms", "200", "--names", "Wheel-")
    app = App(os.path.abspath(os.path.join(build, "corvalt")),
              extra_env={"DBUS_SYSTEM_BUS_ADDRESS": fake.address})
    try:
        app.start()
        app.execute_async(COUNT)
        app.click("//button[normalize-space()='Start collection']")
        ui, web, net = app_processes(app.driver.pid)
        start = time.monotonic()
        cpu0, events0 = cpu_s(web), app.execute("return window.__benchEvents")
        samples = {}
        for mark in sorted({min(1.0, minutes), minutes}):
            time.sleep(max(0.0, start + mark * 60 - time.monotonic()))
            samples[mark] = {name: rss_mib(pid) for name, pid in
                             (("ui", ui), ("web", web), ("network", net))}
        events = app.execute("return window.__benchEvents") - events0
        cpu = cpu_s(web) - cpu0
        print(f"events received by the page: {events} in {minutes:g} min")
        print(f"web process CPU per event: {cpu / max(events, 1) * 1000:.3f} ms (aim: under 1 ms)")
        for mark, rss in samples.items():
            total = sum(rss.values())
            detail = ", ".join(f"{k} {v:.1f}" for k, v in rss.items())
            print(f"RSS at minute {mark:g}: {total:.1f} MiB ({detail})")
        if len(samples) == 2:
            first, last = (sum(v.values()) for v in samples.values())
            print(f"growth: {(last - first) / first * 100:+.1f}% (aim: under 5%)")
    finally:
        app.stop()
        fake.stop()


if __name__ == "__main__":
    main()
