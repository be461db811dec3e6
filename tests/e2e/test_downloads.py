"""Page downloads in the real window: only a file the application's own page generates is
saved, into a temporary Download folder, under its base name and never over a file."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_TEST_BINARY")

# Every other way a page or a frame has to start a download. Each trigger reports once it
# has run; the host's refusals are then waited for in its diagnostics.
HOSTILE = r"""
const done = arguments[arguments.length - 1];
const started = [];
window.addEventListener('message', (e) => {
  if (e.data && e.data.started) started.push(e.data.started);
  if (started.length === 4) done(started);
});
const frame = (setup) => { const f = document.createElement('iframe'); setup(f);
  document.body.appendChild(f); };
const clickIn = (name, href) => `<script>
  const a = document.createElement('a');
  a.href = ${href}; a.download = '${name}';
  document.documentElement.appendChild(a); a.click();
  parent.postMessage({started: '${name}'}, '*');
<\/script>`;
// A data: frame saving a data: address and a blob of its own (an opaque origin).
frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(
  clickIn('evil.desktop', "'data:application/octet-stream,EVIL'")); });
frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(
  clickIn('evil2.desktop', "URL.createObjectURL(new Blob(['EVIL']))")); });
// A sandboxed frame that is even allowed downloads.
frame((f) => { f.setAttribute('sandbox', 'allow-scripts allow-downloads');
  f.srcdoc = clickIn('evil3.desktop', "URL.createObjectURL(new Blob(['EVIL']))"); });
// The top page itself, with an address of its own scheme that is no blob.
const a = document.createElement('a');
a.href = '/favicon.svg'; a.download = 'own.svg';
document.body.appendChild(a); a.click(); a.remove();
started.push('own.svg');
setTimeout(() => done(started), 15000);
"""

# The fallback CSV's way: a blob of the page's own, clicked as a download link and released
# at once.
OWN = r"""
const [name, text] = arguments;
const url = URL.createObjectURL(new Blob([text], {type: 'text/csv;charset=utf-8'}));
const a = document.createElement('a');
a.href = url; a.download = name; a.rel = 'noopener';
document.body.appendChild(a); a.click(); a.remove();
URL.revokeObjectURL(url);
return true;
"""


@unittest.skipUnless(BINARY, "CORVALT_TEST_BINARY is not set")
class DownloadTest(unittest.TestCase):
    def setUp(self):
        self.app = App(BINARY)
        self.downloads = os.path.join(self.app.home, "Downloads")
        config = os.path.join(self.app.home, "config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.diag = os.path.join(self.app.home, "diag.log")
        self.app.extra_env["CORVALT_TEST_DIAG_LOG"] = self.diag
        self.app.start()

    def tearDown(self):
        self.app.stop()

    def warnings(self, part):
        try:
            with open(self.diag, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f if part in line]
        except OSError:
            return []

    def read(self, name):
        try:
            with open(os.path.join(self.downloads, name), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return None

    def saved_files(self):
        found = []
        for root, _, files in os.walk(self.app.home):
            found += [os.path.relpath(os.path.join(root, f), self.app.home) for f in files
                      if f.endswith((".desktop", ".svg", ".csv"))]
        return sorted(found)

    def test_only_the_pages_own_file_is_saved_and_never_over_another(self):
        started = self.app.execute_async(HOSTILE)
        self.assertEqual(sorted(started),
                         ["evil.desktop", "evil2.desktop", "evil3.desktop", "own.svg"])
        refused = self.app.wait_for(
            lambda: sorted(self.warnings("refused a download")) if len(
                self.warnings("refused a download")) >= 4 else None, 20)
        self.assertEqual(refused, ["WARN host: refused a download from a blob: address"] * 2 + [
            "WARN host: refused a download from a corvalt: address",
            "WARN host: refused a download from a data: address"])

        # A top-frame navigation to a data: address neither leaves the page nor saves it.
        self.app.execute("location.href = 'data:application/octet-stream,TOP'; return true;")
        self.app.wait_for(lambda: self.warnings("refused a top-frame page"), 20)
        self.assertEqual(self.app.execute("return location.href"),
                         "corvalt://localhost/index.html")

        os.makedirs(self.downloads, exist_ok=True)
        with open(os.path.join(self.downloads, "report.csv"), "w") as f:
            f.write("kept")
        self.app.execute(OWN, "../../report.csv", "a,b\n1,2\n")
        self.app.wait_for(lambda: self.read("report (1).csv") == "a,b\n1,2\n", 20)
        self.app.execute(OWN, "report.csv", "second\n")
        self.app.wait_for(lambda: self.read("report (2).csv") == "second\n", 20)

        self.assertEqual(self.read("report.csv"), "kept")
        self.assertEqual(self.saved_files(), [
            "Downloads/report (1).csv", "Downloads/report (2).csv", "Downloads/report.csv"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
