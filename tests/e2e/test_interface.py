"""The interface in the real window: language switching and its persistence."""

import os
import re
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corvalt_e2e import App  # noqa: E402

BINARY = os.environ.get("CORVALT_BINARY")
SOURCE = os.environ.get("CORVALT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def dictionary(name):
    """The texts of one dictionary file, key -> text (simple one-line entries)."""
    with open(os.path.join(SOURCE, "ui", "src", "i18n", name + ".ts"), encoding="utf-8") as f:
        text = f.read()
    return dict(re.findall(r'^\s*"([\w.]+)":\s*"((?:[^"\\]|\\.)*)",?\s*$', text, re.M))


class LanguageTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvalt-e2e-lang-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_switching_language_changes_every_text_and_survives_a_restart(self):
        en, zh = dictionary("en"), dictionary("zh")
        # Texts that differ between the two and carry no placeholder can be told apart.
        english_only = {v for k, v in en.items() if zh.get(k) != v and "{" not in v}
        self.assertGreater(len(english_only), 100)

        with App(BINARY, home=self.home) as app:
            app.find("//button[normalize-space()='" + en["collect.start"] + "']")
            before = set(app.visible_texts())
            self.assertTrue(before & english_only, "the page starts in English")
            app.click("//button[normalize-space()='中']")
            app.find("//button[normalize-space()='" + zh["collect.start"] + "']")
            left = set(app.visible_texts()) & english_only
            self.assertEqual(left, set(), "English texts left after switching")
            app.screenshot("interface-zh")

        with App(BINARY, home=self.home) as app:
            app.find("//button[normalize-space()='" + zh["collect.start"] + "']")
            self.assertEqual(set(app.visible_texts()) & english_only, set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
