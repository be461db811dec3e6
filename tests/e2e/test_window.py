"""The application window, its embedded page and the bridge, driven in the real window."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_BINARY")

# Three frames each try every road to a command: the bridge object of their own window,
# the top window's, the raw message channel with a guessed token, and the call event that
# the top frame's bridge listens for. A sandboxed and a data: frame are cross-origin; the
# third is a page of the application's own scheme. Each reports back to the top frame.
FRAME_PROBE = r"""
const done = arguments[arguments.length - 1];
const probe = `
  const seen = {own: typeof window.__CORVALT__};
  try { seen.parent = typeof parent.__CORVALT__; } catch (e) { seen.parent = 'blocked'; }
  const handlers = window.webkit && window.webkit.messageHandlers;
  seen.channel = typeof (handlers && handlers.corvalt);
  const call = '"id":1,"cmd":"set_log_enabled","args":{"enabled":false}}';
  try {
    handlers.corvalt.postMessage('{"token":"' + 'a'.repeat(64) + '",' + call);
    handlers.corvalt.postMessage('{' + call);
  } catch (e) {}
  document.dispatchEvent(new CustomEvent('corvalt-bridge-call', {detail: call}));
  parent.postMessage({probe: seen, url: location.href.slice(0, 30)}, '*');`;
const frames = [];
const results = [];
const finish = () => { frames.forEach((f) => f.remove()); done(results); };
window.addEventListener('message', (e) => {
  if (e.data && e.data.probe) results.push(e.data);
  if (results.length === 3) finish();
});
const add = (setup) => {
  const f = document.createElement('iframe');
  setup(f);
  document.body.appendChild(f);
  frames.push(f);
};
add((f) => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<script>' + probe + '<\/script>'; });
add((f) => { f.src = 'data:text/html;charset=utf-8,' +
  encodeURIComponent('<script>' + probe + '<\/script>'); });
// The application's own page, same origin as the top frame: its script runs inside it.
add((f) => { f.src = 'corvalt://localhost/shop.html';
  f.onload = () => f.contentWindow.eval(probe); });
setTimeout(finish, 15000);
"""


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY).start()
        cls.app.wait_for(lambda: cls.app.execute(
            "return !document.getElementById('app-boot-splash')"
            " || getComputedStyle(document.getElementById('app-boot-splash')).display === 'none'"
            " || document.getElementById('app-boot-splash').isConnected === false"), 20)
        cls.app.screenshot("window")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_window_title_size_and_minimum(self):
        title, width, height = self.app.wait_for(lambda: self.app.native_window("Corvalt v"))
        self.assertEqual(title, "Corvalt v0.1.3")
        self.assertEqual((width, height), (1480, 720))
        # Asked to shrink far below its minimum, the window stops at 1400 x 640.
        self.app.set_window_size(900, 500)
        _, width, height = self.app.wait_for(lambda: self.app.native_window("Corvalt v"))
        self.assertEqual((width, height), (1400, 640))
        self.app.set_window_size(1480, 720)

    def test_page_comes_from_the_embedded_assets(self):
        self.assertEqual(self.app.execute("return location.href"), "corvalt://localhost/index.html")
        self.assertTrue(self.app.execute("return !!document.getElementById('root')"))
        version = self.app.execute_async(
            "const done = arguments[0]; window.__CORVALT__.appVersion().then(done);")
        self.assertEqual(version, "0.1.3")

    def test_scheme_types_and_fallback(self):
        script = """
            const done = arguments[arguments.length - 1];
            Promise.all(arguments[0].map(p => fetch(p).then(r => r.text().then(t =>
              [p, r.status, r.headers.get('content-type'), t.length]))))
              .then(done, e => done(String(e)));
        """
        answers = self.app.execute_async(script, ["/favicon.svg", "/", "/missing/app.js"])
        by_path = {p: (status, mime, size) for p, status, mime, size in answers}
        self.assertEqual(by_path["/favicon.svg"][:2], (200, "image/svg+xml"))
        index_size = by_path["/"][2]
        self.assertEqual(by_path["/"][:2], (200, "text/html"))
        # A path that names no asset is answered with the interface page.
        self.assertEqual(by_path["/missing/app.js"], (200, "text/html", index_size))

    def test_command_round_trip(self):
        self.assertEqual(self.app.invoke("get_log_enabled"), ("ok", True))
        self.assertEqual(self.app.invoke("set_log_enabled", {"enabled": "no"}),
                         ("err", "invalid args `enabled` for command `set_log_enabled`: "
                                 "invalid type: string \"no\", expected a boolean"))
        self.assertEqual(self.app.invoke("no_such_command"),
                         ("err", "Command no_such_command not found"))

    def test_start_line_in_the_days_log(self):
        # The file is the one of the day the application started, which is not today's
        # when the run crosses midnight: take the earliest day file and check that its
        # name and its first line agree.
        def day_files():
            if not os.path.isdir(self.app.log_dir):
                return []
            return sorted(f for f in os.listdir(self.app.log_dir)
                          if re.fullmatch(r"\d{4}-\d\d-\d\d\.log", f)
                          and os.path.getsize(os.path.join(self.app.log_dir, f)) > 0)

        first = self.app.wait_for(day_files)[0]
        with open(os.path.join(self.app.log_dir, first), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertRegex(lines[0], rf"^\[{first[:10]} \d\d:\d\d:\d\d\.\d{{3}}\] \[INFO\] "
                                   r"application started v0\.1\.3$")

    def test_frames_cannot_reach_a_command(self):
        results = self.app.execute_async(FRAME_PROBE)
        self.assertEqual(sorted(r["url"] for r in results),
                         ["about:srcdoc", "corvalt://localhost/shop.html", "data:text/html;charset=utf-8,%"])
        for result in results:
            seen = result["probe"]
            with self.subTest(frame=result["url"]):
                self.assertEqual(seen["own"], "undefined")
                self.assertEqual(seen["channel"], "undefined")
                # A page of the same origin reaches its parent's objects by the web's own
                # rules; frames of other origins do not.
                if not result["url"].startswith("corvalt:"):
                    self.assertEqual(seen["parent"], "blocked")
        # Whatever the frames posted, the switch is untouched.
        self.assertEqual(self.app.invoke("get_log_enabled"), ("ok", True))
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "log_enabled")))


class ExitTest(unittest.TestCase):
    def test_exit_app_closes_the_window(self):
        # The answer itself (null) is checked in the unit tests: here the window is gone
        # a quarter of a second later, taking WebDriver's view of the page with it.
        with App(BINARY) as app:
            self.assertTrue(app.wait_for(lambda: app.native_window("Corvalt v")))
            app.execute("window.__CORVALT__.invoke('exit_app'); return true;")
            app.wait_for(lambda: app.native_window("Corvalt v") is None, 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
