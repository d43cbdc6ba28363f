"""The manual pages in docs/man: mandoc finds nothing to warn about, and
every option that a program's --help lists is in its page.

The options' text has one source, each program's --help: the entry of an
option in the manual page begins with the same words (the page may go on
with details), and the options table of docs/programs.md gives the same
words, so that the three cannot drift apart."""
import os
import re
import subprocess
import unittest

from e2e_support import run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MAN_DIR = os.path.join(ROOT, "docs", "man")
OPTIONS_TABLE = os.path.join(ROOT, "docs", "programs.md")
PROGRAMS = ("patchmake", "patchapply", "patchlist")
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


# An option's names in a --help line, a page's tag or a table's cell:
# "-e, --expect-crc=XXXXXXXX" and "-e XXXXXXXX, --expect-crc=XXXXXXXX" both
# give ("--expect-crc", "-e"); a lone "--" is a name too.
OPTION_NAME = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*|--)(?![\w-])")


def names(text):
    return tuple(sorted(OPTION_NAME.findall(text)))


def words(text):
    """Text compared for wording: spaces collapsed, the first letter in
    lower case and a closing full stop dropped (a page writes sentences)."""
    text = " ".join(text.split())
    text = text[:1].lower() + text[1:]
    return text[:-1] if text.endswith(".") else text


def help_entries(text):
    """(names, wording) of each option in a --help text's Options paragraph:
    a line "  -x, --long   what it does" with its continuation lines."""
    paragraph = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    entries = []
    for line in paragraph.splitlines():
        if line.startswith("  -"):
            head, _, rest = line.strip().partition("  ")
            entries.append([names(head), rest])
        else:
            entries[-1][1] += " " + line
    return [(n, words(w)) for n, w in entries]


def page_entries(page):
    """{names: wording} of the tagged entries in a rendered page's OPTIONS
    section: a tag at the first indent, its text at the second."""
    section = page.split("\nOPTIONS\n", 1)[1]
    section = re.split(r"\n(?=[A-Z])", section, 1)[0]
    entries = {}
    tag = None
    for line in section.splitlines():
        tagged = re.match(r"^ {7}(-.*?)(?: {2,}(\S.*))?$", line)
        if tagged:  # a short tag has its text on the same line
            tag = names(tagged.group(1))
            entries[tag] = tagged.group(2) or ""
        elif tag is not None and line.startswith(" " * 14):
            entries[tag] += " " + line
        elif line.strip() and not line.startswith(" " * 8):
            tag = None
    return {n: words(w) for n, w in entries.items()}


def table_rows():
    """(names, programs, wording) of each row of docs/programs.md's options
    table: | `-x`, `--long` | patchapply | what it does |"""
    with open(OPTIONS_TABLE, encoding="utf-8") as f:
        text = f.read()
    table = text.split("| Option | Programs | What it does |", 1)[1].split("\n\n", 1)[0]
    rows = []
    for line in table.splitlines()[2:]:
        cells = [c.strip().replace("`", "") for c in line.strip().strip("|").split(" | ")]
        programs = PROGRAMS if cells[1] == "all" else tuple(p.strip() for p in cells[1].split(","))
        rows.append((names(cells[0]), programs, words(cells[2])))
    return rows


class OneWording(unittest.TestCase):
    """--help, the manual pages and docs/programs.md's table say the same."""

    def setUp(self):
        self.helps = {}
        for name in PROGRAMS:
            result = run(name, "--help")
            self.assertEqual(result.returncode, 0)
            # Windows programs end their lines in CR LF.
            self.helps[name] = help_entries(result.stdout.decode().replace("\r\n", "\n"))

    def test_each_page_entry_begins_with_the_help_wording(self):
        for name in PROGRAMS:
            page = page_entries(rendered(name + ".1"))
            for option, wording in self.helps[name]:
                with self.subTest(program=name, option=option):
                    self.assertIn(option, page, "no entry in %s(1)" % name)
                    self.assertTrue(page[option].startswith(wording),
                                    "%s(1) says %r,\n--help says %r" % (name, page[option], wording))
            with self.subTest(program=name):
                self.assertEqual(sorted(page), sorted(o for o, _ in self.helps[name]),
                                 "%s(1) documents options that --help does not list" % name)

    def test_options_table_gives_the_help_wording(self):
        rows = table_rows()
        for name in PROGRAMS:
            mine = {option: wording for option, programs, wording in rows if name in programs}
            for option, wording in self.helps[name]:
                with self.subTest(program=name, option=option):
                    self.assertIn(option, mine, "no row in docs/programs.md's table")
                    self.assertEqual(mine[option], wording)
            with self.subTest(program=name):
                self.assertEqual(sorted(mine), sorted(o for o, _ in self.helps[name]),
                                 "docs/programs.md lists options of %s that --help does not" % name)

    def test_the_reading_finds_the_options(self):
        # The parsing above must see every option, or the tests above pass
        # on nothing.
        self.assertEqual([o for o, _ in self.helps["patchapply"]],
                         [("--expect-crc", "-e"), ("--force", "-f"), ("--journal",), ("--json",),
                          ("--check", "--dry-run", "-n"),
                          ("--quiet", "-q"), ("--resume",), ("--help", "-h"), ("--version", "-V"),
                          ("--",)])
        self.assertIn("the run fails with exit status 1", dict(self.helps["patchapply"])[("--expect-crc", "-e")])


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
