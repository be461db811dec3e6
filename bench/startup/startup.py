#!/usr/bin/python3
"""Start-up cost of Corvalt beside a bare WebKitGTK window.

For each program: the time from exec to the first frame of page content on screen, and the
resident memory of its three processes (UI, web, network) a few seconds after that. First
paint is read off the X server: the pixel at the window's centre stops being the empty
root, GTK's window background or WebKit's blank white. Run after building the
`benchmarks` target:  bench/startup/startup.py build
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display as xdisplay

ROUNDS = 5
SETTLE_S = 3.0


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             "1920x1080x24", "-br", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        return proc, ":" + f.readline().strip()


def centre_pixel(dpy):
    root = dpy.screen().root
    img = root.get_image(740, 360, 1, 1, X.ZPixmap, 0xFFFFFFFF)
    b, g, r = img.data[0], img.data[1], img.data[2]
    return (r, g, b)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        pid, comm = line.split(None, 1)
        found.append((int(pid), comm.strip()))
    return found


def one_run(argv, disp, dpy):
    home = tempfile.mkdtemp(prefix="corvalt-bench-")
    env = dict(os.environ, DISPLAY=disp, HOME=home, XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache", NO_AT_BRIDGE="1", GTK_A11Y="none")
    blank = {(0, 0, 0), (255, 255, 255), (246, 245, 244)}
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_paint = None
    while time.monotonic() - t0 < 30:
        if centre_pixel(dpy) not in blank:
            first_paint = time.monotonic() - t0
            break
        time.sleep(0.002)
    time.sleep(SETTLE_S)
    procs = [(proc.pid, "ui")] + children(proc.pid)
    rss = {name: rss_kib(pid) for pid, name in procs}
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
    time.sleep(0.5)
    shutil.rmtree(home, ignore_errors=True)
    return first_paint, rss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    programs = {"bare": [os.path.join(build, "bench/startup/bare_webkit_window")],
                "corvalt": [os.path.join(build, "corvalt")]}
    xvfb, disp = start_xvfb()
    try:
        dpy = xdisplay.Display(disp)
        results = {}
        for name, argv in programs.items():
            paints, totals = [], []
            for _ in range(ROUNDS):
                paint, rss = one_run(argv, disp, dpy)
                if paint is not None:
                    paints.append(paint)
                totals.append(sum(rss.values()))
                detail = ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in rss.items())
                print(f"{name}: first paint {paint if paint is None else round(paint * 1000)} ms; {detail}")
            results[name] = (statistics.median(paints) if paints else float("nan"),
                             statistics.median(totals))
        bp, bm = results["bare"]
        cp, cm = results["corvalt"]
        print()
        print(f"{'':10}{'first paint (ms)':>18}{'RSS, 3 processes (MiB)':>26}")
        print(f"{'bare':10}{bp * 1000:>18.0f}{bm / 1024:>26.1f}")
        print(f"{'corvalt':10}{cp * 1000:>18.0f}{cm / 1024:>26.1f}")
        print(f"{'ratio':10}{cp / bp:>18.2f}{cm / bm:>26.2f}   (aim: at most 1.25)")
    finally:
        xvfb.terminate()


if __name__ == "__main__":
    main()
