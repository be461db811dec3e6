"""Drives the real application window for end-to-end tests.

An `App` session starts Xvfb, WebKitWebDriver (in its own process group) and, through it,
`corvalt --automation` with temporary XDG directories; it talks the WebDriver protocol with
plain HTTP and always with client time-outs, since a session request to an application
that does not allow automation never answers. Optionally a private system bus with the fake
BlueZ service is started first (see tests/fakes/).
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
APP_URL = "corvalt://localhost/index.html"
OUT_DIR = os.environ.get("CORVALT_E2E_OUT", os.path.join(HERE, "out"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


FAKES = os.path.join(os.environ.get("CORVALT_SOURCE_DIR", os.path.join(HERE, "..", "..")),
                     "tests", "fakes")
FAKE_BLUEZ = os.path.join(FAKES, "fake_bluez.py")


class FakeBlueZ:
    """A private bus with the fake BlueZ service on it, standing in for the system bus."""

    def __init__(self, *fake_args):
        self.dir = tempfile.mkdtemp(prefix="corvalt-bus-")
        config = os.path.join(self.dir, "bus.conf")
        with open(os.path.join(FAKES, "bus.conf.in"), encoding="utf-8") as f:
            template = f.read()
        with open(config, "w") as f:
            f.write(template.replace("@DIR@", self.dir))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--print-address",
                                     "--nofork"], stdout=subprocess.PIPE, text=True,
                                    start_new_session=True)
        self.address = self.bus.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.log_path = os.path.join(self.dir, "fake-calls.log")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address,
                   DBUS_SESSION_BUS_ADDRESS=self.address)
        self.fake = subprocess.Popen(["/usr/bin/python3", FAKE_BLUEZ, "--log", self.log_path,
                                      *fake_args], env=env, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.fake.stdout.readline().strip()
        if line != "READY":
            self.stop()
            raise RuntimeError(f"fake BlueZ did not start ({line!r})")
        # Whatever it prints later must not fill the pipe and stall it.
        threading.Thread(target=self.fake.stdout.read, daemon=True).start()

    def calls(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        for proc in (self.fake, self.bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class App:
    """One running application under WebKitWebDriver."""

    def __init__(self, binary, home=None, extra_env=None, keep_home=False):
        # A run without the application is a failure, never a skip: a suite that cannot
        # start must not look like one that passed.
        if not binary or not os.access(binary, os.X_OK):
            raise RuntimeError(f"no application to test ({binary!r}): run the end-to-end tests "
                               "through ctest, which sets CORVALT_BINARY and CORVALT_TEST_BINARY")
        self.binary = binary
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="corvalt-e2e-")
        self.keep_home = keep_home
        self.extra_env = extra_env or {}
        self.xvfb = None
        self.driver = None
        self.session = None

    # Paths the application uses under the temporary home.
    @property
    def data_dir(self):
        return os.path.join(self.home, "data", "com.ru-duvud.ble-collector")

    @property
    def log_dir(self):
        return os.path.join(self.data_dir, "logs")

    def env(self):
        env = dict(os.environ)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": self.xvfb.display,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.extra_env)
        return env

    def start(self, timeout=60):
        self.xvfb = Xvfb()
        port = free_port()
        self.driver_log = open(os.path.join(self.home, "webdriver.log"), "wb")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}"], env=self.env(), stdout=self.driver_log,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{port}"
        deadline = time.time() + 20
        while True:
            try:
                self._request("GET", "/status", timeout=2)
                break
            except Exception:
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver did not answer")
                time.sleep(0.2)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]},
        }}}
        value = self._request("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]
        self._request("POST", f"/session/{self.session}/timeouts",
                      {"script": 30000, "pageLoad": 30000, "implicit": 0})
        # A new automation session starts on a blank page; open the application's own.
        if not self.execute("return location.href").startswith("corvalt://"):
            self._request("POST", f"/session/{self.session}/url", {"url": APP_URL})
        self.wait_for(lambda: self.execute("return document.readyState") == "complete", 30)
        return self

    def set_window_size(self, width, height):
        try:
            self._request("POST", f"/session/{self.session}/window/rect",
                          {"width": width, "height": height})
        except WebDriverError:
            pass  # the window manager (none under Xvfb) may refuse; the size tells

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(json.dumps(payload.get("value", payload)))
        return payload.get("value")

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=40):
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, command, args=None):
        """Invokes a command through the real bridge; returns ("ok", value) or ("err", text)."""
        script = """
            const done = arguments[arguments.length - 1];
            window.__CORVALT__.invoke(arguments[0], arguments[1])
              .then(v => done(["ok", JSON.stringify(v)]), e => done(["err", e]));
        """
        # The answer crosses WebDriver as text: its own serialisation does not keep key order.
        status, value = self.execute_async(script, command, args if args is not None else {})
        if status == "ok":
            value = None if value is None else json.loads(value)
        return status, value

    def find(self, xpath, timeout=10):
        """The WebDriver element id of the first match of an XPath, waiting for it."""
        def lookup():
            value = self._request("POST", f"/session/{self.session}/element",
                                  {"using": "xpath", "value": xpath})
            return next(iter(value.values()))
        return self.wait_for(lookup, timeout)

    def click(self, xpath, timeout=10):
        element = self.find(xpath, timeout)
        self._request("POST", f"/session/{self.session}/element/{element}/click", {})

    def visible_texts(self):
        """Every non-empty text node that is rendered, trimmed."""
        return self.execute("""
            const out = [];
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              const text = n.textContent.trim();
              const el = n.parentElement;
              if (!text || !el || el.closest('script,style')) continue;
              if (!el.getClientRects().length) continue;
              const style = getComputedStyle(el);
              if (style.visibility === 'hidden' || style.display === 'none') continue;
              out.push(text);
            }
            return out;""")

    def window_rect(self):
        return self._request("GET", f"/session/{self.session}/window/rect")

    def native_window(self, name_prefix="Corvalt"):
        """(title, width, height) of the top-level X window whose name starts with the prefix."""
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.xvfb.display],
                             capture_output=True, text=True, timeout=10).stdout
        # e.g.  0x1200003 "Corvalt v0.1.3": ("corvalt" "Corvalt")  1480x720+0+0  +0+0
        pattern = re.compile(r'^\s*0x[0-9a-f]+ "([^"]*)".*?\s(\d+)x(\d+)[+-]\d+[+-]\d+')
        for line in out.splitlines():
            m = pattern.match(line)
            if m and m.group(1).startswith(name_prefix):
                return m.group(1), int(m.group(2)), int(m.group(3))
        return None

    def screenshot(self, name, title_prefix="Corvalt v"):
        """Saves the application window as the X server shows it (PNG) and returns the path.

        Read off the X server rather than through WebDriver, whose screenshot waits for a
        presentation update that an idle page under Xvfb does not always produce."""
        from Xlib import X, display as xdisplay  # python3-xlib
        os.makedirs(OUT_DIR, exist_ok=True)
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.xvfb.display],
                             capture_output=True, text=True, timeout=10).stdout
        pattern = re.compile(r'^\s*0x[0-9a-f]+ "([^"]*)".*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)')
        geometry = None
        for line in out.splitlines():
            m = pattern.match(line)
            if m and m.group(1).startswith(title_prefix):
                w, h, x, y = (int(m.group(i)) for i in range(2, 6))
                geometry = (max(x, 0), max(y, 0), w, h)
                break
        if geometry is None:
            raise AssertionError("application window not found")
        x, y, w, h = geometry
        dpy = xdisplay.Display(self.xvfb.display)
        try:
            raw = dpy.screen().root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF).data
        finally:
            dpy.close()
        rows = []
        for row in range(h):
            line = raw[row * w * 4:(row + 1) * w * 4]
            rgb = bytearray(w * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(b"\x00" + bytes(rgb))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
        path = os.path.join(OUT_DIR, name + ".png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def wait_for(self, predicate, timeout=20, interval=0.2):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = predicate()
                if last:
                    return last
            except WebDriverError:
                pass
            time.sleep(interval)
        raise AssertionError(f"condition not met within {timeout}s (last: {last!r})")

    def stop(self):
        if self.session:
            # Close the window as a user would, so the web view can write out its storage.
            try:
                self._request("DELETE", f"/session/{self.session}/window", timeout=10)
                self.wait_for(lambda: self.native_window("Corvalt") is None, 10)
            except Exception:
                pass
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=5)
            except Exception:
                pass
            self.session = None
        if self.driver:
            # The application runs in the driver's process group; end the whole group.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(self.driver.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.driver.wait(3)
                except subprocess.TimeoutExpired:
                    pass
                time.sleep(0.3)
            self.driver_log.close()
        if self.xvfb:
            self.xvfb.stop()
        if self.own_home and not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
