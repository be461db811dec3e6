#!/usr/bin/python3
"""The Chart tab on large databases, beside a bare ECharts drawing in the same web view.

For 10 devices with one sample a minute over (a) 1 day, (b) 30 days and (c) 365 days, it
builds collector.db, starts the real window and measures, with timestamps taken inside the
page:

  tab:    a click on the Chart tab as soon as the page answers, to the chart drawn (the
          chart page may already have started loading at the first idle moment);
  reload: a full load of every device (the device dialog's OK after a narrower choice):
          the native query, the answer crossing the bridge, validation and drawing;
  bare:   the same number of drawn points set on a bare ECharts chart (the library's own
          bundle, same series settings) in an overlay of the same page: the yardstick;
  native: get_live_chart_series alone on the same file, outside the window (db_bench).

While a load (or the bare drawing) runs, the page's longest gap between two 16 ms timers
and the longest round trip of a trivial WebDriver script (through the UI process and the
web process) say how long input would have waited. Measures only; nothing passes or fails.

Usage: bench/interface/chart_bench.py [build-dir] [days ...]   (default: build 1 30 365)
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from corvalt_e2e import App, WebDriverError  # noqa: E402

DEVICES = 10
ZONE = "Europe/Berlin"
ECHARTS_BUNDLE = os.path.join(ROOT, "ui", "node_modules", "echarts", "dist", "echarts.min.js")

FILL_SQL = """
BEGIN;
WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < {last}),
     d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < {devices_last})
INSERT INTO tallo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at)
SELECT printf('bench-device-%02d', d.n), 1 + (m.i * 7 + d.n) % 53, (m.i % 1440) * 26 + d.n, 1,
       1 + (m.i * 7 + d.n) % 53, strftime('%Y-%m-%d %H:%M:%S', 1735686000 + m.i * 60, 'unixepoch', 'localtime')
FROM m, d ORDER BY m.i, d.n;
COMMIT;
"""

# Timestamps inside the page: the click that starts the measured step, the chart drawn with
# the expected series, and the longest gap between 16 ms timers in between.
WATCH = """
const expectSeries = arguments[0];
window.__bench = {t0: null, drawn: null, gap: 0, last: performance.now()};
const b = window.__bench;
b.timer = setInterval(() => {
  const now = performance.now();
  if (b.t0 !== null && b.drawn === null) b.gap = Math.max(b.gap, now - b.last);
  b.last = now;
}, 16);
document.addEventListener('click', () => { if (b.t0 === null) b.t0 = performance.now(); }, true);
const check = () => {
  const f = document.querySelector('#main-panel-chart [role=figure]');
  if (b.t0 !== null && b.drawn === null && f && f.dataset.drawn === 'true'
      && Number(f.dataset.seriesCount) === expectSeries) {
    b.drawn = performance.now();
  }
  if (b.drawn === null) requestAnimationFrame(check);
};
new MutationObserver(check).observe(document.body, {subtree: true, attributes: true,
  attributeFilter: ['data-drawn'], childList: true});
requestAnimationFrame(check);
return true;
"""

BARE = """
const n = arguments[0], series = arguments[1];
window.__bench = {t0: null, drawn: null, gap: 0, last: performance.now()};
const b = window.__bench;
b.timer = setInterval(() => {
  const now = performance.now();
  if (b.drawn === null) b.gap = Math.max(b.gap, now - b.last);
  b.last = now;
}, 16);
const host = document.createElement('div');
host.style.cssText = 'position:fixed;left:0;top:0;width:1100px;height:420px;background:#fff;z-index:99999';
document.body.appendChild(host);
const chart = echarts.init(host, null, {renderer: 'canvas'});
const per = Math.ceil(n / series), large = n > 20000;
const data = [];
for (let s = 0; s < series; s++) {
  const a = new Float64Array(per * 2);
  for (let i = 0; i < per; i++) { a[2 * i] = (i % 1440) / 60; a[2 * i + 1] = 1 + (i * 7 + s) % 53; }
  data.push({type: 'scatter', large, largeThreshold: 4000, progressive: 5000,
             symbolSize: large ? 6 : 8, dimensions: ['x', 'y'], data: a});
}
b.t0 = performance.now();
chart.on('finished', () => {
  if (b.drawn !== null) return;
  b.drawn = performance.now();
  clearInterval(b.timer);
  setTimeout(() => { chart.dispose(); host.remove(); }, 0);
});
chart.setOption({animation: n < 25000, grid: {left: 56, right: 20, top: 32, bottom: 92},
  xAxis: {type: 'value', min: 0, max: 24}, yAxis: {type: 'value', min: 0},
  dataZoom: [{type: 'inside'}, {type: 'slider'}], tooltip: {trigger: 'item'}, series: data});
return true;
"""


def build_db(build, data_dir, days):
    subprocess.run(["cmake", "--build", build, "--target", "db_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(data_dir, exist_ok=True)
    env = dict(os.environ, TZ=ZONE)
    subprocess.run([os.path.join(build, "bench", "db", "db_bench"), data_dir, "init"], check=True,
                   env=env)
    sql = FILL_SQL.format(last=days * 1440 - 1, devices_last=DEVICES - 1)
    subprocess.run(["sqlite3", os.path.join(data_dir, "collector.db")], input=sql, text=True,
                   check=True, env=env)


STALLED = (socket.timeout, TimeoutError, urllib.error.URLError, WebDriverError)


class Prober:
    """Times trivial WebDriver scripts back to back while a step runs. A script that gets
    no answer within the client's time-out (30 s) counts as a stall of that length."""

    def __init__(self, app):
        self.app = app
        self.worst = 0.0

    def run_until(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            t = time.monotonic()
            try:
                state = self.app.execute("const b = window.__bench; return b && b.drawn !== null "
                                         "? [b.drawn - b.t0, b.gap] : null")
            except STALLED:
                state = None
            self.worst = max(self.worst, (time.monotonic() - t) * 1000)
            if state:
                return state
            time.sleep(0.02)
        raise TimeoutError("chart not drawn")


def patiently(action, timeout):
    """Runs a WebDriver action again while the window is too busy to answer it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return action()
        except STALLED:
            if time.monotonic() > deadline:
                raise


def measure_step(app, start_xpath, series, timeout):
    patiently(lambda: app.execute(WATCH, series), timeout)
    prober = Prober(app)
    start = app.find(start_xpath, 60)
    try:
        app._request("POST", f"/session/{app.session}/element/{start}/click", {})
    except STALLED:
        pass  # the click is delivered once the window answers; the page notes when
    (ms, gap) = prober.run_until(timeout)
    app.execute("clearInterval(window.__bench.timer); return true")
    return ms, gap, prober.worst


def chart_points(app):
    return app.execute("return Number(document.querySelector('#main-panel-chart [role=figure]')"
                       ".dataset.points)")


def run_case(build, days):
    home = tempfile.mkdtemp(prefix="corvalt-chart-bench-")
    data_dir = os.path.join(home, "data", "com.ru-duvud.ble-collector")
    build_db(build, data_dir, days)
    rows = DEVICES * days * 1440
    native = subprocess.run([os.path.join(build, "bench", "db", "db_bench"), data_dir, "chart", "1"],
                            capture_output=True, text=True, env=dict(os.environ, TZ=ZONE))
    app = App(os.path.abspath(os.path.join(build, "corvalt")), home=home, extra_env={"TZ": ZONE})
    result = {"days": days, "rows": rows, "native": float(native.stdout.split()[0])}
    try:
        app.start(timeout=120)
        timeout = 900
        patiently(lambda: app.find("//button[normalize-space()='Start collection']", 60), timeout)
        result["tab"] = measure_step(app, "//button[@id='main-tab-chart']", DEVICES, timeout)
        result["drawn_points"] = patiently(lambda: chart_points(app), timeout)
        # A narrower choice first, then all devices again: a full load of every point.
        app.click("//*[@id='main-panel-chart']//button[contains(., 'Filter')]", 60)
        app.click("//div[@role='dialog']//label[.//span[normalize-space()='bench-device-09']]//input")
        app.click("//div[@role='dialog']//button[normalize-space()='OK']")
        app.wait_for(lambda: patiently(lambda: app.execute(
            "const f = document.querySelector('#main-panel-chart [role=figure]');"
            "return f && f.dataset.drawn === 'true' && f.dataset.seriesCount === '9'"), timeout),
            timeout)
        app.click("//*[@id='main-panel-chart']//button[contains(., 'Filter')]")
        app.click("//div[@role='dialog']//button[normalize-space()='Select all']")
        result["reload"] = measure_step(app, "//div[@role='dialog']//button[normalize-space()='OK']",
                                        DEVICES, timeout)
        with open(ECHARTS_BUNDLE, encoding="utf-8") as f:
            app.execute(f.read() + "\nreturn true;")
        bare = []
        for _ in range(3):
            app.execute(BARE, result["drawn_points"], DEVICES)
            prober = Prober(app)
            ms, gap = prober.run_until(timeout)
            bare.append((ms, gap, prober.worst))
        result["bare"] = min(bare)
    finally:
        app.stop()
        shutil.rmtree(home, ignore_errors=True)
    return result


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cases = [int(a) for a in sys.argv[2:]] or [1, 30, 365]
    results = []
    for days in cases:
        print(f"case: {days} day(s) ...", file=sys.stderr, flush=True)
        try:
            results.append(run_case(build, days))
        except Exception as e:  # a case that cannot finish is reported, the others still run
            results.append({"days": days, "rows": DEVICES * days * 1440, "error": str(e)})
    print(f"10 devices, one sample a minute, TZ {ZONE}; times in ms (inside the page)")
    print(f"{'days':>5} {'rows':>9} {'drawn':>7} {'tab→drawn':>10} {'reload':>9} {'native':>8} "
          f"{'bare':>7} {'ratio':>7} {'page gap':>9} {'input rtt':>10} {'bare gap':>9} "
          f"{'bare rtt':>9}")
    for r in results:
        if "error" in r:
            print(f"{r['days']:>5} {r['rows']:>9}  failed: {r['error']}")
            continue
        tab_ms, _, _ = r["tab"]
        reload_ms, gap, rtt = r["reload"]
        gap = max(gap, r["tab"][1])
        rtt = max(rtt, r["tab"][2])
        print(f"{r['days']:>5} {r['rows']:>9} {r['drawn_points']:>7} {tab_ms:>10.0f} "
              f"{reload_ms:>9.0f} {r['native']:>8.0f} {r['bare'][0]:>7.0f} "
              f"{reload_ms / max(r['bare'][0], 1):>7.1f} "
              f"{gap:>9.0f} {rtt:>10.0f} {r['bare'][1]:>9.0f} {r['bare'][2]:>9.0f}")
    print("native: get_live_chart_series alone, outside the window (db_bench)")
    print("ratio = reload / bare (aim: at most 1.3); page gap and input rtt: aim under 100 ms")


if __name__ == "__main__":
    main()
