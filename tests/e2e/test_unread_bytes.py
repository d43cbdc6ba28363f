"""A byte that was not read is never assumed.

A hole of a sparse file is taken as zeros without a read, but only where the
file system reported it inside the file's size as it stands, and only while
that size covers the length that the run measured. Files that do not say
what they hold are read instead: a /proc file says it is 0 bytes long and
has no data (its length is found by reading), a /sys file says 4096 bytes.
A file cut short during the run fails it, as a read that ends early always
did, also where the part cut away was a hole whose zeros were taken before
the cut: its size is asked again before the result line.

Each case was a wrong result with exit 0 before: zeros in OUTPUT where the
base had bytes, or a patch that does not make its target."""
import fcntl
import os
import random
import signal
import subprocess
import time
import unittest

from e2e_support import (RUNNER, MiB, TempDirTest, crc32_of_file, files_equal, patch_bytes,
                         posix_only, run)
from test_reliability import (TIMEOUT, ReliabilityTest, blocked_reading_stdin,
                              blocked_writing_stdout)

PROC_FILE = "/proc/version"
# /sys files say 4096 bytes and hold a few: the first of these that is here.
SYS_FILES = ["/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online",
             "/sys/kernel/mm/transparent_hugepage/enabled"]
F_SETLEASE = 1024  # fcntl.F_SETLEASE, missing from older Pythons


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def sys_file():
    for path in SYS_FILES:
        try:
            content = read_whole(path)
        except OSError:
            continue
        if content and os.stat(path).st_size != len(content):
            return path, content
    return None, None


def holes_kept(folder):
    """Whether the file system of `folder` keeps holes and reports them."""
    path = os.path.join(folder, "hole-probe")
    with open(path, "wb") as f:
        f.truncate(MiB)
        f.seek(MiB - 1)
        f.write(b"x")
    try:
        with open(path, "rb") as f:
            return os.lseek(f.fileno(), 0, os.SEEK_HOLE) < MiB
    except (OSError, AttributeError):
        return False
    finally:
        os.remove(path)


@posix_only("/proc and /sys")
class FilesThatDoNotSayWhatTheyHold(TempDirTest):
    def setUp(self):
        super().setUp()
        try:
            self.proc_content = read_whole(PROC_FILE)
        except OSError as e:
            self.skipTest("no %s here: %s" % (PROC_FILE, e))
        self.assertEqual(os.stat(PROC_FILE).st_size, 0, "a /proc file that says its size")

    @staticmethod
    def changed(data):
        out = bytearray(data)
        for p in range(0, len(out), 7):
            out[p] ^= 0x20
        return bytes(out) + b"more"

    def test_proc_file_as_patchapply_base(self):
        # The patch takes most of its bytes from the base: a base read as
        # zeros gives a wrong result, not a refusal.
        target = self.changed(self.proc_content)
        self.write("copy", self.proc_content)
        self.write("target", target)
        made = run("patchmake", self.path("target"), self.path("copy"), self.path("upd.pat"))
        self.assertEqual(made.returncode, 0, made.stderr)
        out = self.path("out")
        patch = self.path("upd.pat")
        for args in ([PROC_FILE, patch, out], ["--check", PROC_FILE, patch]):
            with self.subTest(args=args):
                result = run("patchapply", "-q", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, rb"crc32=%08X\n\Z"
                                 % crc32_of_file(self.path("target")))
        self.assertEqual(read_whole(out), target)

    def test_proc_file_as_patchmake_target_and_base(self):
        other = self.write("other", self.changed(self.proc_content))
        self.write("copy", self.proc_content)
        cases = [("target", PROC_FILE, other, self.path("other"), self.proc_content),
                 ("base", other, PROC_FILE, self.path("copy"), read_whole(other))]
        for role, target, base, base_copy, expected in cases:
            with self.subTest(role):
                patch = self.path("upd-%s.pat" % role)
                made = run("patchmake", target, base, patch)
                self.assertEqual(made.returncode, 0, made.stderr)
                out = self.path("out-" + role)
                applied = run("patchapply", "-q", base_copy, patch, out)
                self.assertEqual(applied.returncode, 0, applied.stderr)
                self.assertEqual(read_whole(out), expected)

    def test_sys_file_as_base_and_target(self):
        path, content = sys_file()
        if path is None:
            self.skipTest("none of %s is here" % ", ".join(SYS_FILES))
        target = self.write("target", self.changed(content))
        self.write("copy", content)
        # As a base: read, its few bytes and nothing behind them.
        patch = self.path("upd.pat")
        made = run("patchmake", target, path, patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        for base in (path, self.path("copy")):
            with self.subTest("base", base=base):
                result = run("patchapply", "-q", base, patch, self.path("out"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(files_equal(self.path("out"), target))
        made = run("patchmake", target, self.path("copy"), patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        result = run("patchapply", "-q", "--check", path, patch)
        self.assertEqual(result.returncode, 0, result.stderr)
        # As a target: it does not end at the 4096 bytes it says it has.
        result = run("patchmake", path, self.path("copy"), self.path("sys.pat"))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\Apatchmake: '%s' changed while being read, "
                         r"or does not end at its reported length of 4096 bytes\n\Z" % path)
        self.assertFalse(os.path.exists(self.path("sys.pat")))


@posix_only("signals, /proc, leases")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class CutShortDuringTheRun(ReliabilityTest):
    SIZE = 4 * MiB
    CUT = 2 * MiB

    def setUp(self):
        super().setUp()
        self.sparse_ok = holes_kept(self.dir)

    def need_holes(self):
        if not self.sparse_ok:
            self.skipTest("the temporary folder's file system keeps no holes")

    def make_base(self, with_holes):
        """A base of SIZE bytes whose part behind CUT is a hole, or data."""
        if with_holes:
            self.need_holes()
            return self.sparse("base.bin", self.SIZE, [(0, b"data" * 16384), (MiB, b"more" * 1024)])
        return self.write("base.bin", bytes(range(256)) * (self.SIZE // 256))

    def assert_cut_short(self, status, stderr, stdout=b""):
        self.assertEqual(status, 1, stderr)
        self.assertRegex(stderr.decode(), r"\Apatchapply: base '.*base\.bin' ended at byte %d, "
                         r"before the patch expected: it was cut short while being read"
                         % self.CUT)
        self.assertNotIn(b"Done.", stdout)

    def test_patchapply_base_cut_where_its_holes_were_answered(self):
        # Cut at the first progress line, the base's holes already asked:
        # their zeros were taken, the file no longer has them.
        out = self.path("out")
        for with_holes in (True, False):
            for into_output in (True, False):
                with self.subTest(holes=with_holes, output=into_output):
                    self.prepare_output(out, None)
                    base = self.make_base(with_holes)
                    patch = self.write("upd.pat", patch_bytes(self.SIZE, [(10, b"AAAAA")]))
                    outputs = [out] if into_output else []
                    process, stdout = self.start_stalled(base, patch, *outputs)
                    os.truncate(base, self.CUT)
                    printed = self.drain(stdout)
                    self.assert_cut_short(*self.finish(process), printed)
                    self.assertFalse(os.path.exists(out))

    def test_patchapply_base_cut_between_its_measure_and_its_holes(self):
        # OUTPUT's open is held by a lease until the base is cut: after its
        # length was measured, before its holes were asked. Past its size a
        # file system reports no data, which is not a hole.
        out = self.path("out")
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGIO, signal.SIG_DFL)
        for with_holes in (True, False):
            with self.subTest(holes=with_holes):
                base = self.make_base(with_holes)
                patch = self.write("upd.pat", patch_bytes(self.SIZE, [(10, b"AAAAA")]))
                self.prepare_output(out, b"old output")
                holder = os.open(out, os.O_RDONLY)
                try:
                    try:
                        fcntl.fcntl(holder, F_SETLEASE, fcntl.F_RDLCK)
                    except OSError as e:
                        self.skipTest("no lease can be taken here: %s" % e)
                    process = self.start("patchapply", "-q", base, patch, out,
                                         stdout=subprocess.PIPE)
                    self.wait_for_lease_break(process)
                    os.truncate(base, self.CUT)
                finally:
                    os.close(holder)  # the lease goes with it
                _, stderr = process.communicate(timeout=TIMEOUT)
                self.assert_cut_short(process.returncode, stderr)
                self.assertEqual(read_whole(out), b"old output")

    def wait_for_lease_break(self, process):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                with open("/proc/%d/wchan" % process.pid) as f:
                    if "lease" in f.read():
                        return
            except OSError:
                pass
            self.assertIsNone(process.poll(), "the run ended before opening OUTPUT")
            self.assertLess(time.monotonic(), deadline, "OUTPUT was never opened")
            time.sleep(0.001)

    def test_patchmake_target_cut_while_it_waits_for_the_base(self):
        # The target's length and holes are known, the
        # base comes through a pipe; meanwhile the target loses its end.
        for with_holes in (True, False):
            with self.subTest(holes=with_holes):
                if with_holes:
                    self.need_holes()
                    target = self.sparse("target.bin", self.SIZE, [(0, b"T" * 65536)])
                else:
                    target = self.write("target.bin", b"T" * self.SIZE)
                out = self.path("upd.pat")
                self.prepare_output(out, None)
                process = self.start("patchmake", target, "-", out, stdin=subprocess.PIPE)
                deadline = time.monotonic() + TIMEOUT
                while not blocked_reading_stdin(process.pid):
                    self.assertIsNone(process.poll(), "patchmake ended before reading the base")
                    self.assertLess(time.monotonic(), deadline, "the base was never read")
                    time.sleep(0.001)
                os.truncate(target, self.CUT)
                _, stderr = process.communicate(bytes(self.SIZE), timeout=TIMEOUT)
                self.assert_one_line(process.returncode, stderr, 1,
                                     r"^patchmake: '.*target\.bin' changed while being read, or "
                                     r"does not end at its reported length of %d bytes$"
                                     % self.SIZE)
                self.assertFalse(os.path.exists(out))

    def test_patchmake_base_cut_while_the_patch_is_written(self):
        # The patch goes down a full pipe; the base is cut meanwhile. Where
        # its zeros were taken from a hole, the run fails; where every byte
        # was read, the shorter base is what was compared, and the patch
        # makes the target from it.
        rng = random.Random(26)
        edits = [(0, rng.randbytes(2 * MiB))]
        for with_holes in (True, False):
            with self.subTest(holes=with_holes):
                if with_holes:
                    self.need_holes()
                    base = self.sparse("base.bin", 8 * MiB, [(0, bytes(2 * MiB))])
                else:
                    base = self.write("base.bin", bytes(8 * MiB))
                target = self.sparse("target.bin", 8 * MiB, edits)
                read_end, write_end = os.pipe()
                try:
                    process = self.start("patchmake", target, base, "-", stdout=write_end)
                finally:
                    os.close(write_end)
                deadline = time.monotonic() + TIMEOUT
                while not blocked_writing_stdout(process.pid):
                    self.assertIsNone(process.poll(), "patchmake ended before filling the pipe")
                    self.assertLess(time.monotonic(), deadline, "the pipe never filled")
                    time.sleep(0.001)
                os.truncate(base, 3 * MiB)
                with os.fdopen(read_end, "rb") as stream:
                    sent = stream.read()
                status, stderr = self.finish(process)
                if with_holes:
                    self.assert_one_line(status, stderr, 1,
                                         r"^patchmake: '.*base\.bin' changed while being read: "
                                         r"it was cut short; '-' is incomplete$")
                    continue
                self.assertEqual(status, 0, stderr)
                self.write("sent.pat", sent)
                result = run("patchapply", "-q", base, self.path("sent.pat"), self.path("out"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(files_equal(self.path("out"), target))


if __name__ == "__main__":
    unittest.main()
