"""What the programs owe their Windows users, checked on every platform where
it means something: file names outside ASCII, the console's line ends,
64-bit numbers in messages, and read-only files."""
import contextlib
import os
import re
import signal
import subprocess
import time

from e2e_support import (RUNNER, UNDER_WINE, TempDirTest, files_equal, program, record, run,
                         u64, windows_only)


def windows_command(*args, cwd=None):
    """Runs a Windows system command (such as attrib) the way the programs run."""
    result = subprocess.run(RUNNER + list(args), cwd=cwd, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("%s failed: %r" % (args, result.stderr))


class FileNames(TempDirTest):
    # Latin-1, outside every ANSI code page at once, and outside the Basic
    # Multilingual Plane (a surrogate pair in UTF-16).
    NAMES = ["grüße", "€ ½ α ж 中文", "emoji \U0001F600"]

    def test_round_trip_through_names_outside_ascii(self):
        for stem in self.NAMES:
            with self.subTest(stem):
                target = self.write(stem + " new.bin", b"new contents, longer" * 50)
                base = self.write(stem + " old.bin", b"old contents" * 50)
                patch = self.path(stem + ".pat")
                output = self.path(stem + " out.bin")
                made = run("patchmake", target, base, patch)
                self.assertEqual((made.returncode, made.stderr), (0, b""))
                listed = run("patchlist", patch)
                self.assertEqual((listed.returncode, listed.stderr), (0, b""))
                self.assertTrue(listed.stdout.startswith(b"Target file len = 000003E8\n"))
                applied = run("patchapply", base, patch, output)
                self.assertEqual((applied.returncode, applied.stderr), (0, b""))
                self.assertTrue(files_equal(output, target))
                in_place = run("patchapply", base, patch)
                self.assertEqual((in_place.returncode, in_place.stderr), (0, b""))
                self.assertTrue(files_equal(base, target))

    def test_messages_carry_the_name_unchanged(self):
        missing = self.path("fehlt – ñ \U0001F600.pat")
        result = run("patchlist", missing)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode("utf-8"),
                         r"\Apatchlist: cannot open '%s': .+\n\Z" % re.escape(missing))


class ConsoleOutput(TempDirTest):
    def test_line_ends_are_those_of_the_platform(self):
        # A Windows console program writes its text in text mode.
        newline = b"\r\n" if UNDER_WINE else b"\n"
        base = self.write("base.bin", bytes(300))
        patch = self.write("upd.pat", u64(300) + record(16, b"\xaa\xbb\xcc"))
        listed = run("patchlist", patch, raw=True)
        self.assertEqual(listed.stdout, b"Target file len = 0000012C" + newline +
                         b"00000010: AA BB CC " + newline)
        applied = run("patchapply", base, patch, self.path("out.bin"), raw=True)
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertTrue(applied.stdout.endswith(b"   " + newline), applied.stdout)
        self.assertEqual(applied.stdout.count(b"\n"), 1)
        usage = run("patchlist", raw=True)
        self.assertEqual(usage.stderr, b"usage: patchlist PATCH" + newline +
                         b"patchlist: missing operand: PATCH" + newline +
                         b"Try 'patchlist --help'." + newline)

    def test_64_bit_numbers_in_messages(self):
        # Decimal conversions of values of 2^32 and more, which a 32-bit run
        # time can get wrong.
        self.write("base.bin", bytes(16))
        cases = [
            ("record beyond the target",
             u64(2**32 + 6) + record(2**32 + 5, b"ab"),
             r"the record at offset 4294967301 \(2 bytes\) reaches beyond the target "
             "length 4294967302"),
            ("base shorter",
             u64(2**40 + 7),
             "base '.*' is shorter than the patch expects: 16 bytes, the patch takes "
             "bytes up to 1099511627783"),
        ]
        for what, patch_data, message in cases:
            with self.subTest(what):
                patch = self.write("upd.pat", patch_data)
                result = run("patchapply", self.path("base.bin"), patch, self.path("out.bin"))
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.decode(), "\\Apatchapply: .*" + message)


@windows_only("the read-only attribute; on POSIX, permissions are tested as an unprivileged user")
class ReadOnlyFiles(TempDirTest):
    def setUp(self):
        super().setUp()
        self.target = self.write("target.bin", b"the new contents" * 100)
        self.base = self.write("base.bin", b"the old contents" * 100)
        self.patch = self.path("upd.pat")
        made = run("patchmake", self.target, self.base, self.patch)
        self.assertEqual(made.returncode, 0, made.stderr)

    @contextlib.contextmanager
    def read_only(self, path):
        """The Windows read-only attribute on `path`, set by Windows' attrib.
        attrib takes a leading "/" for a switch: it is given the bare name."""
        folder, name = os.path.split(path)
        windows_command("attrib", "+r", name, cwd=folder)
        try:
            # Wine keeps the attribute as the absence of write permission.
            self.assertEqual(os.stat(path).st_mode & 0o222, 0)
            yield
        finally:
            windows_command("attrib", "-r", name, cwd=folder)

    def test_read_only_files_are_refused_and_left_unchanged(self):
        existing = self.write("existing", b"keep me")
        cases = [
            # (what, file made read-only, command, start of the message)
            ("base patched in place", self.base, ["patchapply", self.base, self.patch],
             "patchapply: cannot open '%s' for writing: " % self.base),
            ("output of patchapply", existing,
             ["patchapply", self.base, self.patch, existing],
             "patchapply: cannot create '%s': " % existing),
            ("patch of patchmake", existing,
             ["patchmake", "--force", self.target, self.base, existing],
             "patchmake: cannot create '%s': " % existing),
        ]
        for what, path, command, message in cases:
            with self.subTest(what):
                with open(path, "rb") as f:
                    before = f.read()
                with self.read_only(path):
                    result = run(*command)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                line = result.stderr.decode()
                self.assertTrue(line.startswith(message), line)
                self.assertRegex(line, r"denied\n\Z")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_in_place_succeeds_once_the_attribute_is_cleared(self):
        # The attribute, and nothing else, made the difference above.
        with self.read_only(self.base):
            self.assertEqual(run("patchapply", self.base, self.patch).returncode, 1)
        result = run("patchapply", self.base, self.patch)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(files_equal(self.base, self.target))


@windows_only("Ctrl-C and the rename through the Windows API; on POSIX, test_reliability")
class CompleteOutputs(TempDirTest):
    TEMPORARY = re.compile(r"\A\.patchmake-[A-Za-z0-9]{6}\.tmp\Z")

    def temporary_files(self):
        return [n for n in os.listdir(self.dir) if self.TEMPORARY.match(n)]

    def test_ctrl_c_keeps_the_old_output_and_removes_the_temporary_file(self):
        size = 2 << 30  # sparse: long enough to be caught part-way
        target = self.sparse("target.bin", size, [(size - 1, b"x")])
        base = self.sparse("base.bin", size)
        patch = self.write("upd.pat", b"old patch")
        # The old file is no patch: replaced only with --force.
        process = subprocess.Popen(RUNNER + [program("patchmake"), "--force", target, base,
                                             patch],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not self.temporary_files() and process.poll() is None:
                self.assertLess(time.monotonic(), deadline, "no temporary file")
                time.sleep(0.02)
            self.assertIsNone(process.poll(), "the run ended before it was caught")
            with open(patch, "rb") as f:
                self.assertEqual(f.read(), b"old patch")
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        # STATUS_CONTROL_C_EXIT, of which the host sees the low 8 bits.
        self.assertEqual(process.returncode, 0xC000013A & 0xFF, err)
        self.assertEqual(self.temporary_files(), [])
        with open(patch, "rb") as f:
            self.assertEqual(f.read(), b"old patch")
