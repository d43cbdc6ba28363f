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

from e2e_support import (RUNNER, UNDER_WINE, TempDirTest, edited, files_equal, posix_only,
                         program, run)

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


def quiet_line(crc, word=b"Done"):
    """-q's last line where stdout is not a terminal: a plain line."""
    return b"%s. Result crc32=%08X\n" % (word, crc)


def mismatch_message(actual, expected):
    return (b"patchapply: the result's crc32 is %08X, not the expected %08X; the base (or the "
            b"patch) is not the one the target was made from\n" % (actual, expected))


BASE = bytes((i * 31 + 7) % 253 for i in range(200_000))
TARGET = edited(BASE, [5, 70_000, 150_000], 0xA5) + b"appended" * 40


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


def usage_error(name, reason):
    """What a usage error prints on stderr."""
    return USAGE[name] + b"%s: %s\nTry '%s --help'.\n" % (name.encode(), reason, name.encode())


def extra(name, *operands):
    """The warnings for ignored operands."""
    return b"".join(b"%s: extra operand '%s' ignored\n" % (name.encode(), o.encode())
                    for o in operands)


class UsageErrors(Files):
    def usage_error_cases(self):
        """(program, arguments, reason on stderr): each must end with status 2,
        the usage line, that reason and the hint, and touch nothing."""
        t, b, p, out = self.target, self.base, self.patch, self.path("out")
        cases = [
            ("patchmake", ["--bogus", t, b, out], b"unknown option '--bogus'"),
            ("patchmake", ["-x", t, b, out], b"unknown option '-x'"),
            ("patchmake", ["-cx", t, b, out], b"unknown option '-x'"),
            ("patchmake", ["--print-crc=yes", t, b, out], b"option '--print-crc' takes no value"),
            ("patchmake", ["--print=yes", t, b, out], b"option '--print-crc' takes no value"),
            ("patchmake", ["--printcrc", t, b, out], b"unknown option '--printcrc'"),
            ("patchmake", [t, b, out, "--bogus"], b"unknown option '--bogus'"),
            ("patchmake", [t, "--quiet=no", b, out], b"option '--quiet' takes no value"),
            ("patchmake", ["-q", "--", t, b], b"missing operand: PATCH"),
            ("patchmake", [t, b, "-c"], b"missing operand: PATCH"),
            ("patchmake", ["-", "-", out], b"TARGET and BASE cannot both be standard input"),
            ("patchapply", ["--bogus", b, p], b"unknown option '--bogus'"),
            ("patchapply", ["-q", "-y", b, p, out], b"unknown option '-y'"),
            ("patchapply", ["--quiet=1", b, p], b"option '--quiet' takes no value"),
            ("patchapply", ["--check=yes", b, p], b"option '--check' takes no value"),
            ("patchapply", ["--dry-run=yes", b, p], b"option '--dry-run' takes no value"),
            ("patchapply", ["--", b], b"missing operand: PATCH"),
            ("patchapply", [], b"missing operands: BASE PATCH"),
            ("patchapply", ["-e"], b"option '-e' needs a value"),
            ("patchapply", ["--expect-crc"], b"option '--expect-crc' needs a value"),
            ("patchapply", [b, p, out, "-e"], b"option '-e' needs a value"),
            ("patchapply", [b, p, out, "--expect"], b"option '--expect-crc' needs a value"),
            ("patchapply", ["-", p, out], b"BASE cannot be standard input: it is read more "
                                          b"than once (name a file called '-' as ./-)"),
            ("patchapply", [b, p, "-"], b"OUTPUT cannot be standard output: it carries the "
                                        b"progress and result lines (name a file called '-' "
                                        b"as ./-)"),
            ("patchlist", ["--bogus", p], b"unknown option '--bogus'"),
            ("patchlist", ["-p"], b"unknown option '-p'"),
            ("patchlist", ["--version=2", p], b"option '--version' takes no value"),
            ("patchlist", [p, "--bogus"], b"unknown option '--bogus'"),
            ("patchlist", ["--"], b"missing operand: PATCH"),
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
                cases.append(("patchapply", [b, p, out] + form, reason))
        return cases

    def test_usage_errors_touch_nothing(self):
        patch = self.read("patch")
        for name, args, reason in self.usage_error_cases():
            with self.subTest(name=name, args=args):
                result = run(name, *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, b"", usage_error(name, reason)))
                self.assert_untouched()
                self.assertEqual(self.read("patch"), patch)

    def test_valid_crc_notations_are_accepted(self):
        upper, lower = "%08X" % self.crc, "%08x" % self.crc
        for form in (["--expect-crc=" + upper], ["--expect-crc", lower], ["-e", upper],
                     ["-e" + lower], ["-qe", upper], ["--expect=" + upper]):
            with self.subTest(form=form):
                out = self.path("out")
                result = run("patchapply", *form, self.base, self.patch, out)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                last = quiet_line(self.crc) if form[0] == "-qe" else result_line(self.crc)
                self.assertTrue(result.stdout.endswith(last))
                self.assertTrue(files_equal(out, self.target))
                os.remove(out)


class OptionsAnywhere(Files):
    """Options before, between and after the operands, as getopt_long takes
    them; "--" and POSIXLY_CORRECT end them; extra operands are ignored with a
    warning."""

    def run_table(self, cases):
        """Each case: (program, arguments, POSIXLY_CORRECT set, status, stdout
        (bytes, or a function that checks it), stderr, {file: content or None
        for absent})."""
        for name, args, posixly, status, stdout, stderr, files in cases:
            with self.subTest(name=name, args=args, posixly=posixly):
                env = dict(os.environ)
                env.pop("POSIXLY_CORRECT", None)
                if posixly:
                    env["POSIXLY_CORRECT"] = "1"
                result = run(name, *args, cwd=self.dir, env=env)
                self.assertEqual((result.returncode, result.stderr), (status, stderr),
                                 result.stdout[-200:])
                if callable(stdout):
                    self.assertTrue(stdout(result.stdout), result.stdout[-200:])
                else:
                    self.assertEqual(result.stdout, stdout)
                for file, content in files.items():
                    if content is None:
                        self.assertFalse(os.path.exists(self.path(file)), file)
                    else:
                        self.assertEqual(self.read(file), content, file)
                for file in files:
                    if os.path.exists(self.path(file)) and file.startswith(("out", "-")):
                        os.remove(self.path(file))
                self.assertEqual((self.read("base"), self.read("target")), (BASE, TARGET))

    def test_patchmake(self):
        patch = self.read("patch")
        crc_line = b"Target crc32=%08X\n" % self.crc
        cases = [
            ("patchmake", ["-c", "target", "base", "out"], False, 0, crc_line, b"",
             {"out": patch}),
            ("patchmake", ["target", "-c", "base", "out"], False, 0, crc_line, b"",
             {"out": patch}),
            ("patchmake", ["target", "base", "out", "-c"], False, 0, crc_line, b"",
             {"out": patch}),
            ("patchmake", ["target", "base", "--print", "out", "-q"], False, 0, crc_line, b"",
             {"out": patch}),
            ("patchmake", ["target", "base", "out", "x", "-c", "y"], False, 0, crc_line,
             extra("patchmake", "x", "y"), {"out": patch, "x": None, "y": None}),
            ("patchmake", ["--", "target", "base", "out", "-c"], False, 0, b"",
             extra("patchmake", "-c"), {"out": patch}),
            ("patchmake", ["target", "--", "base", "out", "--bogus"], False, 0, b"",
             extra("patchmake", "--bogus"), {"out": patch}),
            ("patchmake", ["-c", "target", "base", "out"], True, 0, crc_line, b"",
             {"out": patch}),
            ("patchmake", ["target", "base", "out", "-c"], True, 0, b"",
             extra("patchmake", "-c"), {"out": patch}),
            ("patchmake", ["target", "base", "-c", "out"], True, 0, b"",
             extra("patchmake", "out"), {"-c": patch, "out": None}),
            ("patchmake", ["target", "base", "out", "--help"], False, 0,
             lambda out: out.startswith(USAGE["patchmake"] + b"\n"), b"", {"out": None}),
        ]
        self.run_table(cases)

    def test_patchapply(self):
        result = quiet_line(self.crc)
        ends_with_result = lambda out: out.endswith(result_line(self.crc))
        wrong = "%08X" % (self.crc ^ 1)
        cases = [
            ("patchapply", ["base", "patch", "out", "-q"], False, 0, result, b"",
             {"out": TARGET}),
            ("patchapply", ["base", "-q", "patch", "out"], False, 0, result, b"",
             {"out": TARGET}),
            ("patchapply", ["base", "patch", "out", "--expect-crc", "%08X" % self.crc], False, 0,
             ends_with_result, b"", {"out": TARGET}),
            # The trap of old: the option after the operands is taken, and the
            # wrong CRC refused, with no file named after the option.
            ("patchapply", ["-q", "base", "patch", "--expect-crc=" + wrong], False, 1, b"",
             mismatch_message(self.crc, int(wrong, 16)),
             {"--expect-crc=" + wrong: None}),
            ("patchapply", ["base", "patch", "out", "-e", wrong], False, 1,
             lambda out: b"Done." not in out, mismatch_message(self.crc, int(wrong, 16)),
             {"out": None}),
            ("patchapply", ["base", "patch", "out", "--dry-run"], False, 0,
             lambda out: out.endswith(checked_line(self.crc)), b"", {"out": None}),
            ("patchapply", ["base", "patch", "-qn"], False, 0, quiet_line(self.crc, b"Checked"),
             b"", {}),
            ("patchapply", ["-q", "base", "patch", "--", "-out"], False, 0, result, b"",
             {"-out": TARGET}),
            ("patchapply", ["base", "patch", "out", "more", "-q"], False, 0, result,
             extra("patchapply", "more"), {"out": TARGET, "more": None}),
            ("patchapply", ["-q", "base", "patch", "out"], True, 0, result, b"",
             {"out": TARGET}),
            ("patchapply", ["base", "patch", "out", "-q", "-n"], True, 0, ends_with_result,
             extra("patchapply", "-q", "-n"), {"out": TARGET}),
        ]
        self.run_table(cases)

    def test_patchlist(self):
        listing = run("patchlist", self.patch).stdout
        self.write("-", self.read("patch"))
        help_text = lambda out: out.startswith(USAGE["patchlist"] + b"\n")
        cases = [
            ("patchlist", ["patch", "--help"], False, 0, help_text, b"", {}),
            ("patchlist", ["patch", "-V"], False, 0,
             b"patchlist (patchtools) %s\n" % VERSION.encode(), b"", {}),
            ("patchlist", ["patch", "x"], False, 0, listing, extra("patchlist", "x"), {}),
            ("patchlist", ["./-"], False, 0, listing, b"", {}),
            ("patchlist", ["--", "./-", "--help"], False, 0, listing,
             extra("patchlist", "--help"), {}),
            ("patchlist", ["patch", "--help"], True, 0, listing,
             extra("patchlist", "--help"), {}),
        ]
        self.run_table(cases)


class OperandsThatLookLikeOptions(Files):
    """Files whose names begin with "-", named after "--" or as ./-name."""

    def test_dash_names(self):
        self.write("-base", BASE)
        self.write("-target", TARGET)
        self.write("-", self.read("patch"))
        listing = run("patchlist", self.patch).stdout
        for args in (["--", "-target", "-base", "-p1"], ["./-target", "./-base", "./-p1"],
                     ["-q", "--", "-target", "-base", "-p1"]):
            with self.subTest(args=args):
                result = run("patchmake", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read("-p1"), self.read("patch"))
                os.remove(self.path("-p1"))
        for args in (["--", "./-"], ["./-"]):
            with self.subTest(args=args):
                result = run("patchlist", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, listing, b""))
        for args in (["--", "-base", "./-", "-out"], ["./-base", "./-", "./-out"]):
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
                        self.assertEqual(result.stdout, quiet_line(self.crc))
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


def read_terminal(primary, ended=None, until=None):
    """What a pseudo-terminal received, up to its end, the bytes `until`, or
    (when `ended` is given) that process's end once nothing more comes."""
    received = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if until is not None and until in received:
            break
        if select.select([primary], [], [], 0.2)[0]:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # EIO: every holder of the terminal is gone
                break
            if not chunk:
                break
            received += chunk
        elif ended is not None and ended.poll() is not None:
            break
    return received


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
    try:
        # Wine's own processes may keep the terminal open after the program.
        received = read_terminal(primary, process if UNDER_WINE else None)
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




class PatchapplyProgressOnATerminal(Files):
    """patchapply's progress lines on a terminal: a message after one starts
    on a line of its own."""

    def start_on_terminal(self, *args, stderr_too=True):
        import pty
        import tty
        primary, secondary = pty.openpty()
        tty.setraw(secondary)
        process = subprocess.Popen(RUNNER + [program("patchapply")] + [str(a) for a in args],
                                   stdin=subprocess.DEVNULL, stdout=secondary,
                                   stderr=secondary if stderr_too else subprocess.PIPE)
        os.close(secondary)
        self.addCleanup(os.close, primary)
        return process, primary

    @posix_only("a pseudo-terminal as standard output")
    def test_a_message_after_a_progress_line_starts_on_its_own_line(self):
        wrong = self.crc ^ 1
        args = ["-e", "%08X" % wrong, self.base, self.patch, self.path("out")]
        process, primary = self.start_on_terminal(*args)
        received = read_terminal(primary)
        self.assertEqual(process.wait(timeout=60), 1)
        self.assertRegex(received, rb"\A\rPatching file\.\.\. \d+% done\.")
        self.assertTrue(received.endswith(b" done.\n" + mismatch_message(self.crc, wrong)),
                        received)
        # In a pipe too the line is ended, so that stdout holds whole lines.
        piped = run("patchapply", *args)
        self.assertEqual((piped.returncode, piped.stderr),
                         (1, mismatch_message(self.crc, wrong)))
        self.assertRegex(piped.stdout, rb"\A(\rPatching file\.\.\. \d+% done\.)+\n\Z")
        self.assert_untouched()

    @posix_only("a pseudo-terminal as standard output, signals")
    @unittest.skipIf(RUNNER, "the program must be the process that is signalled")
    def test_an_interrupt_ends_the_progress_line(self):
        import signal
        # Long enough to be interrupted after its first progress line: a
        # sparse base, checked by a read-only pass, then patched in place.
        size = 512 << 20
        with open(self.path("big"), "wb") as f:
            f.truncate(size)
        with open(self.path("big.pat"), "wb") as f:
            f.write(size.to_bytes(8, "little") + (size - 1).to_bytes(8, "little") + b"\x01Z")
        with open(self.path("big"), "rb+") as f:
            f.seek(size - 1)
            f.write(b"Z")
        crc = 0
        with open(self.path("big"), "rb") as f:
            while True:
                chunk = f.read(1 << 22)
                if not chunk:
                    break
                crc = zlib.crc32(chunk, crc)
        process, primary = self.start_on_terminal("-e", "%08X" % crc, self.path("big"),
                                                  self.path("big.pat"), stderr_too=False)
        received = read_terminal(primary, until=b"% done.")
        if process.poll() is not None:
            self.skipTest("the run ended before it could be interrupted")
        process.send_signal(signal.SIGINT)
        received += read_terminal(primary)
        self.assertEqual(process.wait(timeout=60), -signal.SIGINT)
        self.assertRegex(received, rb"\A(\rPatching file\.\.\. \d+% done\.)+\n\Z")

    def test_check_labels_its_lines_as_a_check(self):
        result = run("patchapply", "--check", self.base, self.patch)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout, rb"\A(\rChecking patch\.\.\. \d+%% done\.)+"
                         rb"\rChecked\. Result crc32=%08X   \n\Z" % self.crc)
        real = run("patchapply", self.base, self.patch, self.path("out"))
        self.assertRegex(real.stdout, rb"\A(\rPatching file\.\.\. \d+%% done\.)+"
                         rb"\rDone\. Result crc32=%08X   \n\Z" % self.crc)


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
        self.same_length_target = edited(BASE, [3, 66_000, 199_999], 0xA5)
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
                                 (0, quiet_line(zlib.crc32(target)), b""))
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
                    self.assertNotIn(b"Done.", result.stdout)
                    if "-nq" in options:
                        self.assertEqual(result.stdout, quiet_line(self.crc, b"Checked"))
                    else:
                        self.assertTrue(result.stdout.endswith(checked_line(self.crc)))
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
                         (0, quiet_line(self.crc, b"Checked"), b""))
        subprocess.run(["chattr", "-i", self.base], check=True)
        self.assert_untouched()


if __name__ == "__main__":
    unittest.main()
