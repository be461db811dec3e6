"""The page bridge under hostile input, through the real bridge in the real window."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_TEST_BINARY")

# Calls a command with a name and arguments built by page script (so they can hold what
# no WebDriver message can carry: lone surrogates, deep nesting, a huge text). A call that
# is never answered shows as ("none", "no answer") instead of hanging the test.
CALL = r"""
const done = arguments[arguments.length - 1];
const cmd = (new Function('return ' + arguments[0]))();
const args = (new Function('return ' + arguments[1]))();
const guard = setTimeout(() => done(['none', 'no answer']), arguments[2]);
window.__CORVALT__.invoke(cmd, args).then(
  (v) => { clearTimeout(guard); done(['ok', JSON.stringify(v)]); },
  (e) => { clearTimeout(guard); done(['err', String(e)]); });
"""

NEST = "(n => { let v = true; for (let i = 0; i < n; i++) v = [v]; return v; })"

# A page script that tries to catch the launch token: it replaces JSON.stringify and the
# DOM calls the bridge could use, puts setters for the message's fields on
# Object.prototype, listens to the call event, then makes calls (JSON and bytes) and
# reports everything it saw.
TOKEN_HUNT = r"""
const done = arguments[arguments.length - 1];
const seen = [];
const stringify = JSON.stringify;
const note = (v) => { try { seen.push(typeof v === 'string' ? v : stringify(v)); } catch (e) {} };
JSON.stringify = function (...a) { const out = stringify(...a); note(a[0]); note(out); return out; };
for (const name of ['token', 'id', 'cmd', 'args', 'bytes', 'detail', 'resolve', 'reject']) {
  Object.defineProperty(Object.prototype, name, { configurable: true,
    set(v) { note(this); Object.defineProperty(this, name,
      { value: v, writable: true, enumerable: true, configurable: true }); } });
}
const post = window.webkit && window.webkit.messageHandlers;
const channel = typeof (post && post.corvalt);
document.addEventListener('corvalt-bridge-call', (e) => note(e.detail), true);
EventTarget.prototype.dispatchEvent = function () { throw new Error('replaced'); };
window.CustomEvent = function () { throw new Error('replaced'); };
Promise.all([window.__CORVALT__.invoke('get_log_enabled', {}),
             window.__CORVALT__.invoke('get_log_enabled', new Uint8Array([1, 2]))])
  .then((answers) => done({ answers, channel, seen: seen.join('\n') }),
        (e) => done({ error: String(e), channel, seen: seen.join('\n') }));
"""


@unittest.skipUnless(BINARY, "CORVALT_TEST_BINARY is not set")
class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY)
        cls.diag = os.path.join(cls.app.home, "diag.log")
        cls.app.extra_env["CORVALT_TEST_DIAG_LOG"] = cls.diag
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def call(self, cmd_js, args_js, wait_ms=10000):
        return tuple(self.app.execute_async(CALL, cmd_js, args_js, wait_ms))

    def assert_switch_untouched(self):
        self.assertEqual(self.app.invoke("get_log_enabled"), ("ok", True))
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "log_enabled")))

    def test_every_call_with_a_readable_id_is_answered(self):
        # Lone surrogates that JSON.stringify writes as escapes no strict reader takes.
        cases = [
            ("'get_log_enabled\\ud800'", "{}", "Command get_log_enabled\ufffd not found"),
            ("'set_log_enabled'", "{enabled: '\\ud800'}",
             "invalid args `enabled` for command `set_log_enabled`: "),
            ("'set_log_enabled'", "{enabled: false, note: 'x\\udc00'}",
             "invalid args `note` for command `set_log_enabled`: "),
            ("'set_log_enabled'", "{enabled: false, ['\\ud800']: 1}",
             "invalid args for command `set_log_enabled`: "),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                status, text = self.call(cmd, args)
                self.assertEqual(status, "err", text)
                self.assertTrue(text.startswith(expected), text)
        self.assert_switch_untouched()

    def test_deeply_nested_arguments_are_refused_while_read(self):
        self.assertEqual(
            self.call("'set_log_enabled'", f"{{enabled: {NEST}(300)}}"),
            ("err", "invalid args `enabled` for command `set_log_enabled`: "
                    "recursion limit exceeded"))
        # JSON.stringify runs out of stack long before 100,000 levels, but a page can write
        # the text itself; the host must come through it and go on answering (messages are
        # handled in order, so the next call is answered after it).
        self.app.execute(r"""
            const deep = '['.repeat(100000) + ']'.repeat(100000);
            document.dispatchEvent(new CustomEvent('corvalt-bridge-call', {detail:
              '"id":900100,"cmd":"set_log_enabled","args":{"enabled":' + deep + '}}'}));""")
        self.assert_switch_untouched()

    def test_a_message_over_the_size_bound_is_answered_with_an_error(self):
        status, text = self.call("'get_log_enabled'", "{pad: 'x'.repeat(64 * 1024 * 1024)}",
                                 30000)
        self.assertEqual(status, "err", text[:200])
        self.assertRegex(text, r"^message too large: \d+ bytes, at most 67108864 are accepted$")
        self.assertEqual(self.app.invoke("get_log_enabled"), ("ok", True))

    def test_a_broken_message_is_answered_and_one_without_an_id_dropped(self):
        # Whatever follows the token is the page's own text: forged call events stand for a
        # page that writes its own. Their ids are unknown to the page's bridge, so the
        # host's diagnostics tell what became of each.
        self.app.execute(r"""
            const fire = (detail) => document.dispatchEvent(
              new CustomEvent('corvalt-bridge-call', {detail}));
            fire('"cmd":"get_log_enabled","args":{}}');
            fire('"id":900001,"cmd":7,"args":{}}');
            fire('"id":900002,"cmd":"get_log_enabled","args":{');""")
        lines = self.app.wait_for(lambda: self.diag_lines("bridge:", 3), 10)
        self.assertEqual(lines, [
            "WARN bridge: dropped a message without a readable id",
            "WARN bridge: refused call 900001: malformed message: no readable command name",
            "WARN bridge: refused call 900002: malformed message: no arguments",
        ])

    def diag_lines(self, part, count):
        try:
            with open(self.diag, encoding="utf-8") as f:
                lines = [re.sub(r" \(\d+ bytes\)$", "", line.rstrip("\n"))
                         for line in f if part in line]
        except OSError:
            return None
        return lines if len(lines) >= count else None

    def test_the_launch_token_is_out_of_the_pages_reach(self):
        try:
            seen = self.app.execute_async(TOKEN_HUNT)
        finally:
            # The page is left with replaced built-ins: load it afresh for the other tests.
            self.app.execute("location.reload(); return true;")
            self.app.wait_for(lambda: self.app.execute(
                "return document.readyState === 'complete' && !!window.__CORVALT__"), 30)
        self.assertIn("get_log_enabled", seen["seen"])
        self.assertIsNone(re.search(r"[0-9a-f]{64}", seen["seen"]), seen["seen"][:500])
        # The message channel exists only in the bridge's own script world.
        self.assertEqual(seen["channel"], "undefined")
        # The bridge took what it needs before the page replaced it.
        self.assertEqual(seen.get("answers"), [True, True], seen.get("error"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
