"""The manual pages in docs/man: mandoc finds nothing to warn about, and
every option that a program's --help lists is in its page."""
import os
import re
import subprocess
import unittest

from e2e_support import run

MAN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "man")
PAGES = ["patchmake.1", "patchapply.1", "patchlist.1", "patchformat.5"]


def mandoc(*args):
    try:
        return subprocess.run(["mandoc", *args], capture_output=True, timeout=60)
    except FileNotFoundError:
        raise AssertionError("mandoc is not installed (Debian package mandoc)")


def rendered(page):
    """The page as plain text, without the overstrike of bold and underline."""
    result = mandoc("-T", "ascii", os.path.join(MAN_DIR, page))
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return re.sub(r".\x08", "", result.stdout.decode())


def help_options(text):
    """The options that a --help text lists: each line of its Options
    paragraph that begins with a dash, e.g. "  -e, --expect-crc=XXXXXXXX"."""
    paragraph = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    options = []
    for line in paragraph.splitlines():
        words = line.strip().split("  ", 1)[0]
        if line.startswith("  -"):
            options += [word.split("=")[0].split(" ")[0] for word in words.split(", ")]
    return options


class ManPages(unittest.TestCase):
    def test_lint_finds_nothing(self):
        self.assertEqual(sorted(p for p in os.listdir(MAN_DIR)), sorted(PAGES))
        for page in PAGES:
            with self.subTest(page=page):
                result = mandoc("-T", "lint", os.path.join(MAN_DIR, page))
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))

    def test_every_option_of_help_is_in_the_page(self):
        for name in ("patchmake", "patchapply", "patchlist"):
            with self.subTest(program=name):
                result = run(name, "--help")
                self.assertEqual(result.returncode, 0)
                options = help_options(result.stdout.decode())
                self.assertIn("--help", options)
                page = rendered(name + ".1")
                options_section = page.split("\nOPTIONS\n", 1)[1].split("\nOUTPUT\n", 1)[0]
                for option in options:
                    self.assertRegex(options_section, r"(?<![\w-])%s(?![\w-])" % re.escape(option),
                                     "%s is not in %s(1)" % (option, name))
                usage = result.stdout.decode().splitlines()[0][len("usage: "):]
                operands = usage.split(" ", 1)[1]
                synopsis = page.split("\nSYNOPSIS\n", 1)[1].split("\n\n", 1)[0]
                self.assertIn(operands, synopsis)


if __name__ == "__main__":
    unittest.main()
