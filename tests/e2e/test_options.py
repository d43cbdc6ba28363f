"""The options of the three programs end to end: help and version, usage
errors, "--" and ./-name, patchmake --print-crc and its progress line on a
terminal, patchapply -q, --expect-crc and --check."""
import os
import re
import select
import subprocess
import time
import unittest
import zlib

from e2e_support import (RUNNER, UNDER_WINE, TempDirTest, files_equal, posix_only, program,
                         run)

# The project's version, from CMake's project(); the programs have it from
# the same place.
VERSION = os.environ.get("PATCHTOOLS_VERSION", "")

USAGE = {
    "patchmake": b"usage: patchmake TARGET BASE PATCH\n",
    "patchapply": b"usage: patchapply BASE PATCH [OUTPUT]\n",
    "patchlist": b"usage: patchlist PATCH\n",
}

# Every option of each program, as --help must list it.
OPTIONS = {
    "patchmake": ["-c", "--print-crc", "-q", "--quiet", "-h", "--help", "-V", "--version"],
    "patchapply": ["-e", "--expect-crc", "-n", "--check", "-q", "--quiet", "-h", "--help",
                   "-V", "--version"],
    "patchlist": ["-h", "--help", "-V", "--version"],
}

PROGRESS = re.compile(rb"\rMaking patch\.\.\. (\d+)% done\.")
CLEARED = re.compile(rb"\r *\r")


def result_line(crc):
    return b"\rDone. Result crc32=%08X   \n" % crc


def checked_line(crc):
    return b"\rChecked. Result crc32=%08X   \n" % crc


def mismatch_message(actual, expected):
    return (b"patchapply: the result's crc32 is %08X, not the expected %08X; the base (or the "
            b"patch) is not the one the target was made from\n" % (actual, expected))


def edited(data, positions):
    out = bytearray(data)
    for p in positions:
        out[p] ^= 0xA5
    return bytes(out)


BASE = bytes((i * 31 + 7) % 253 for i in range(200_000))
TARGET = edited(BASE, [5, 70_000, 150_000]) + b"appended" * 40


class Files(TempDirTest):
    """A base, a target and the patch between them, made without options."""

    def setUp(self):
        super().setUp()
        self.base = self.write("base", BASE)
        self.target = self.write("target", TARGET)
        self.patch = self.path("patch")
        made = run("patchmake", self.target, self.base, self.patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.crc = zlib.crc32(TARGET)

    def assert_untouched(self):
        self.assertEqual(self.read("base"), BASE)
        self.assertEqual(self.read("target"), TARGET)
        self.assertFalse(os.path.exists(self.path("out")))


class HelpAndVersion(Files):
    def test_help(self):
        for name, options in OPTIONS.items():
            for args in (["-h"], ["--help"], ["--help", "-V"], ["-h", "x", "y", "z"]):
                with self.subTest(name=name, args=args):
                    result = run(name, *args, cwd=self.dir)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(result.stdout.startswith(USAGE[name] + b"\n"), result.stdout)
                    text = result.stdout.decode()
                    for option in options:
                        self.assertRegex(text, r"(?<![-\w])%s(?![-\w])" % re.escape(option))
                    self.assertIn("Exit status: 0", text)
                    self.assertFalse(os.path.exists(self.path("z")))

    def test_version(self):
        self.assertRegex(VERSION, r"\A\d+\.\d+\.\d+\Z", "PATCHTOOLS_VERSION is not set")
        for name in OPTIONS:
            for args in (["-V"], ["--version"], ["-V", "x", "y", "z"]):
                with self.subTest(name=name, args=args):
                    result = run(name, *args, cwd=self.dir)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, b"%s (patchtools) %s\n" % (name.encode(), VERSION.encode()),
                                      b""))
                    self.assertFalse(os.path.exists(self.path("z")))


class UsageErrors(Files):
    def usage_error_cases(self):
        """(program, arguments, reason on stderr): each must end with status 2,
        the usage line and that reason, and touch nothing."""
        t, b, p, out = self.target, self.base, self.patch, self.path("out")
        cases = [
            ("patchmake", ["--bogus", t, b, out], b"unknown option '--bogus'"),
            ("patchmake", ["-x", t, b, out], b"unknown option '-x'"),
            ("patchmake", ["-cx", t, b, out], b"unknown option '-x'"),
            ("patchmake", ["--print-crc=yes", t, b, out], b"option '--print-crc' takes no value"),
            ("patchmake", ["--print", t, b, out], b"unknown option '--print'"),
            ("patchmake", ["-", "--help"], None),  # two operands: too few
            ("patchmake", ["-q", "--", t, b], None),
            ("patchapply", ["--bogus", b, p], b"unknown option '--bogus'"),
            ("patchapply", ["-q", "-y", b, p, out], b"unknown option '-y'"),
            ("patchapply", ["--quiet=1", b, p], b"option '--quiet' takes no value"),
            ("patchapply", ["--check=yes", b, p], b"option '--check' takes no value"),
            ("patchapply", ["--", b], None),
            ("patchapply", ["-e"], b"option '-e' needs a value"),
            ("patchapply", ["--expect-crc"], b"option '--expect-crc' needs a value"),
            ("patchlist", ["--bogus", p], b"unknown option '--bogus'"),
            ("patchlist", ["-p"], b"unknown option '-p'"),
            ("patchlist", ["--version=2", p], b"option '--version' takes no value"),
            ("patchlist", ["--"], None),
        ]
        bad_crcs = ["1234567", "123456789", "0x123456", "12345G78", "", " 1234567", "+1234567",
                    "1234567-", "%08x " % self.crc]
        for value in bad_crcs:
            reason = (b"'%s' is not a CRC-32 for --expect-crc: 8 hexadecimal digits are "
                      b"expected, e.g. 1A2B3C4D" % value.encode())
            for form in (["--expect-crc=" + value], ["--expect-crc", value], ["-e", value],
                         ["-qe" + value] if value else ["-qe", value]):
                cases.append(("patchapply", form + [b, p], reason))
                cases.append(("patchapply", form + ["-n", b, p, out], reason))
        return cases

    def test_usage_errors_touch_nothing(self):
        patch = self.read("patch")
        for name, args, reason in self.usage_error_cases():
            with self.subTest(name=name, args=args):
                result = run(name, *args, cwd=self.dir)
                expected = USAGE[name]
                if reason is not None:
                    expected += b"%s: %s\n" % (name.encode(), reason)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, b"", expected))
                self.assert_untouched()
                self.assertEqual(self.read("patch"), patch)

    def test_valid_crc_notations_are_accepted(self):
        upper, lower = "%08X" % self.crc, "%08x" % self.crc
        for form in (["--expect-crc=" + upper], ["--expect-crc", lower], ["-e", upper],
                     ["-e" + lower], ["-qe", upper]):
            with self.subTest(form=form):
                out = self.path("out")
                result = run("patchapply", *form, self.base, self.patch, out)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.endswith(result_line(self.crc)))
                self.assertTrue(files_equal(out, self.target))
                os.remove(out)


class OperandsThatLookLikeOptions(Files):
    """Files whose names begin with "-", named after "--" or as ./-name; a
    lone "-" is an operand; an option after the first operand is an operand
    too, and extra operands are ignored."""

    def test_dash_names(self):
        self.write("-base", BASE)
        self.write("-target", TARGET)
        self.write("-", self.read("patch"))
        listing = run("patchlist", self.patch).stdout
        for args in (["--", "-target", "-base", "-p1"], ["./-target", "./-base", "./-p1"],
                     ["-q", "--", "-target", "-base", "-p1", "--bogus"]):
            with self.subTest(args=args):
                result = run("patchmake", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read("-p1"), self.read("patch"))
                os.remove(self.path("-p1"))
        for args in (["--", "-"], ["./-"], ["-"], ["patch", "--help"], ["patch", "--bogus"]):
            with self.subTest(args=args):
                result = run("patchlist", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, listing, b""))
        for args in (["--", "-base", "-", "-out"], ["./-base", "./-", "./-out", "--check"]):
            with self.subTest(args=args):
                result = run("patchapply", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.endswith(result_line(self.crc)))
                self.assertEqual(self.read("-out"), TARGET)
                os.remove(self.path("-out"))

    def test_an_option_after_double_dash_is_a_file_name(self):
        result = run("patchlist", "--", "--help", cwd=self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"patchlist: cannot open '--help': "))


class PrintCrc(TempDirTest):
    def test_print_crc_is_zlibs_crc_of_the_target(self):
        cases = [
            ("empty target", b"", b"base"),
            ("one byte", b"\x00", b""),
            ("three blocks, base shorter", TARGET + bytes(65536), BASE),
            ("identical", BASE, BASE),
        ]
        for name, target, base in cases:
            for options in (["-c"], ["--print-crc"], ["-qc"], ["-c", "--quiet"]):
                with self.subTest(name=name, options=options):
                    t = self.write("target", target)
                    b = self.write("base", base)
                    plain = run("patchmake", t, b, self.path("plain"))
                    self.assertEqual(plain.returncode, 0)
                    result = run("patchmake", *options, t, b, self.path("patch"))
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, b"Target crc32=%08X\n" % zlib.crc32(target), b""))
                    self.assertEqual(self.read("patch"), self.read("plain"))

    def test_nothing_on_stdout_after_a_failure(self):
        t = self.write("target", b"target")
        result = run("patchmake", "-c", t, self.path("missing"), self.path("patch"))
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertTrue(result.stderr.startswith(b"patchmake: cannot open '"))


class Quiet(Files):
    def test_patchapply_prints_only_the_result_line(self):
        for quiet in ([], ["-q"], ["--quiet"]):
            for in_place in (False, True):
                with self.subTest(quiet=quiet, in_place=in_place):
                    base = self.write("base", BASE)
                    outputs = [] if in_place else [self.path("out")]
                    result = run("patchapply", *quiet, base, self.patch, *outputs)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    if quiet:
                        self.assertEqual(result.stdout, result_line(self.crc))
                    else:
                        # The first progress line comes at once.
                        self.assertTrue(result.stdout.startswith(b"\rPatching file... "))
                        self.assertTrue(result.stdout.endswith(result_line(self.crc)))
                    self.assertTrue(files_equal(outputs[0] if outputs else base, self.target))

    def test_patchmake_prints_nothing_in_a_pipe(self):
        for options in ([], ["-q"]):
            with self.subTest(options=options):
                result = run("patchmake", *options, self.target, self.base, self.path("p2"))
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read("p2"), self.read("patch"))


def run_on_terminal(name, *args):
    """Runs a program with its standard error on a pseudo-terminal in raw
    mode (bytes arrive as written); returns (status, stdout, what the
    terminal received)."""
    import pty
    import tty
    primary, secondary = pty.openpty()
    tty.setraw(secondary)
    process = subprocess.Popen(RUNNER + [program(name)] + [str(a) for a in args],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=secondary)
    os.close(secondary)
    received = b""
    deadline = time.monotonic() + 300
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([primary], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(primary, 65536)
                except OSError:  # EIO: every holder of the terminal is gone
                    break
                if not chunk:
                    break
                received += chunk
            elif process.poll() is not None and UNDER_WINE:
                # Wine's own processes may keep the terminal open.
                break
        stdout, _ = process.communicate(timeout=300)
    finally:
        os.close(primary)
    if UNDER_WINE:
        received = received.replace(b"\r\n", b"\n")
        stdout = stdout.replace(b"\r\n", b"\n")
    return process.returncode, stdout, received


class ProgressOnATerminal(Files):
    @posix_only("whether Wine makes a console of a pseudo-terminal on standard error "
                "alone is not established; the pipe and -q cases run there")
    def test_progress_line_is_shown_then_cleared(self):
        status, stdout, received = run_on_terminal("patchmake", "-c", self.target, self.base,
                                                   self.path("p2"))
        self.assertEqual((status, stdout), (0, b"Target crc32=%08X\n" % self.crc))
        self.assertRegex(received, rb"\A\rMaking patch\.\.\. 0% done\.")
        # Nothing is left half-written: past the lines and their blanking,
        # nothing remains, and the blanking comes last.
        self.assertEqual(CLEARED.sub(b"", PROGRESS.sub(b"", received)), b"")
        self.assertRegex(received, rb"done\.\r {24,}\r\Z")
        self.assertEqual(self.read("p2"), self.read("patch"))

    def test_quiet_shows_nothing(self):
        for options in (["-q"], ["--quiet"]):
            with self.subTest(options=options):
                status, stdout, received = run_on_terminal("patchmake", *options, self.target,
                                                           self.base, self.path("p2"))
                self.assertEqual((status, stdout, received), (0, b"", b""))

    @posix_only("a directory that opens and then fails to read")
    def test_a_message_starts_on_a_blank_line(self):
        folder = self.path("folder")
        os.mkdir(folder)
        status, _, received = run_on_terminal("patchmake", self.target, folder, self.path("p2"))
        self.assertEqual(status, 1)
        self.assertIn(PROGRESS.search(received).group(0), received)
        message = CLEARED.sub(b"", PROGRESS.sub(b"", received))
        self.assertRegex(message, rb"\Apatchmake: cannot read '%s': [^\r\n]+\n\Z"
                         % re.escape(folder.encode()))
        self.assertFalse(os.path.exists(self.path("p2")))




def partly_patched(base, target, upto):
    """The base as an interrupted in-place run leaves it: the target's bytes
    before `upto`, the base's after (same length)."""
    assert len(base) == len(target)
    return target[:upto] + base[upto:]


class ExpectCrc(Files):
    """--expect-crc: a right CRC changes nothing; a wrong one fails with exit
    1 and leaves no OUTPUT, and in place leaves the base as it was."""

    def setUp(self):
        super().setUp()
        self.wrong = self.crc ^ 0x00010000
        # The same length in both, for partly patched bases.
        self.same_length_target = edited(BASE, [3, 66_000, 199_999])
        self.write("target2", self.same_length_target)
        made = run("patchmake", self.path("target2"), self.base, self.path("patch2"))
        self.assertEqual(made.returncode, 0)


    def test_right_and_wrong_in_both_modes(self):
        for in_place in (False, True):
            for expected in ("%08X" % self.crc, "%08x" % self.crc, "%08X" % self.wrong):
                with self.subTest(in_place=in_place, expected=expected):
                    base = self.write("base", BASE)
                    out = self.path("out")
                    outputs = [] if in_place else [out]
                    result = run("patchapply", "--expect-crc=" + expected, base, self.patch,
                                 *outputs)
                    if int(expected, 16) == self.crc:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertTrue(result.stdout.endswith(result_line(self.crc)))
                        self.assertEqual(self.read("base" if in_place else "out"), TARGET)
                    else:
                        self.assertEqual((result.returncode, result.stderr),
                                         (1, mismatch_message(self.crc, self.wrong)))
                        self.assertNotIn(b"Done.", result.stdout)
                        self.assert_untouched()
                    if os.path.exists(out):
                        os.remove(out)


    def test_partly_patched_base_passes_and_is_completed(self):
        target = self.same_length_target
        for upto in (0, 4, 65_536, 70_000, len(BASE)):
            with self.subTest(upto=upto):
                base = self.write("base", partly_patched(BASE, target, upto))
                result = run("patchapply", "-qe", "%08X" % zlib.crc32(target), base,
                             self.path("patch2"))
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, result_line(zlib.crc32(target)), b""))
                self.assertEqual(self.read("base"), target)


    def test_header_only_patch(self):
        target = BASE[:150_000]  # a prefix of the base: no records
        self.write("prefix", target)
        made = run("patchmake", self.path("prefix"), self.base, self.path("header"))
        self.assertEqual(made.returncode, 0)
        self.assertEqual(len(self.read("header")), 8)
        crc = zlib.crc32(target)
        for in_place in (False, True):
            for expected in (crc, crc ^ 1):
                with self.subTest(in_place=in_place, expected=expected):
                    base = self.write("base", BASE)
                    out = self.path("out")
                    outputs = [] if in_place else [out]
                    result = run("patchapply", "-e", "%08X" % expected, base, self.path("header"),
                                 *outputs)
                    if expected == crc:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertEqual(self.read("base" if in_place else "out"), target)
                    else:
                        self.assertEqual((result.returncode, result.stderr),
                                         (1, mismatch_message(crc, expected)))
                        self.assertEqual(self.read("base"), BASE)
                        self.assertFalse(os.path.exists(out))
                    if os.path.exists(out):
                        os.remove(out)


class Check(Files):
    """--check: a dry run that writes nothing and prints the CRC that the
    real run then prints."""


    def test_check_writes_nothing_and_prints_the_real_runs_crc(self):
        for in_place in (False, True):
            for options in (["--check"], ["-n"], ["-nq"]):
                with self.subTest(in_place=in_place, options=options):
                    out = self.path("out")
                    outputs = [] if in_place else [out]
                    result = run("patchapply", *options, self.base, self.patch, *outputs)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(result.stdout.endswith(checked_line(self.crc)))
                    self.assertNotIn(b"Done.", result.stdout)
                    if "-nq" in options:
                        self.assertEqual(result.stdout, checked_line(self.crc))
                    self.assert_untouched()
        real = run("patchapply", self.base, self.patch)
        self.assertEqual(real.returncode, 0)
        self.assertTrue(real.stdout.endswith(result_line(self.crc)))


    def test_check_with_expect_crc(self):
        for in_place in (False, True):
            for expected in (self.crc, self.crc ^ 0x80000000):
                with self.subTest(in_place=in_place, expected=expected):
                    outputs = [] if in_place else [self.path("out")]
                    result = run("patchapply", "-n", "-e", "%08X" % expected, self.base,
                                 self.patch, *outputs)
                    if expected == self.crc:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertTrue(result.stdout.endswith(checked_line(self.crc)))
                    else:
                        self.assertEqual((result.returncode, result.stderr),
                                         (1, mismatch_message(self.crc, expected)))
                    self.assert_untouched()


    def test_check_refuses_what_the_real_run_refuses(self):
        short = self.write("short", BASE[:1000])
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                outputs = [] if in_place else [self.path("out")]
                real = run("patchapply", short, self.patch, *outputs)
                checked = run("patchapply", "--check", short, self.patch, *outputs)
                self.assertEqual(real.returncode, 1)
                self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                                 (1, b"", real.stderr))
                self.assertEqual(self.read("short"), BASE[:1000])
                self.assertFalse(os.path.exists(self.path("out")))


    @posix_only("chattr")
    def test_check_opens_nothing_for_writing(self):
        # An immutable base cannot be opened for writing, even by root.
        if subprocess.run(["chattr", "+i", self.base], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not supported here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.base])
        real = run("patchapply", self.base, self.patch)
        self.assertEqual(real.returncode, 1)  # so the check below can fail
        checked = run("patchapply", "-nq", self.base, self.patch)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                         (0, checked_line(self.crc), b""))
        subprocess.run(["chattr", "-i", self.base], check=True)
        self.assert_untouched()


if __name__ == "__main__":
    unittest.main()
