"""Reliability in time: runs interrupted by signals, a shell's file size
limit, inputs that change or do not end at their length while they are read,
devices, links and pipes as operands, outputs that are the program's own
standard streams, long names and a result line that cannot be written.

Outputs are written under a temporary name (".patchmake-XXXXXX.tmp",
".patchapply-XXXXXX.tmp") in the folder of the final file and renamed at the
end, so an interrupted run leaves either nothing new or, after SIGKILL, at
most such a temporary file; never a plausible output under the final name.

Two ways to catch a run in the middle, cheaply:
- patchapply stops at its first progress line when its standard output is a
  pipe that is already full; by then its output is open. The test does what
  it needs, then empties the pipe and the run goes on.
- patchmake prints nothing: it runs on files of BIG bytes, allocated but
  never written (holes would be passed over), which takes long enough to
  send it a signal once its output appears."""
import errno
import fcntl
import os
import random
import re
import select
import signal
import stat
import subprocess
import time
import unittest

from e2e_support import (RESULT, RUNNER, GiB, TempDirTest, crc32_of_file, files_equal,
                         limit_file_size, not_sanitized, patch_bytes, posix_only,
                         program, record, run)
from test_interrupted import writing_position

BIG = GiB
TIMEOUT = 20  # every run ends long before; a hang fails instead of blocking
TEMPORARY = re.compile(r"^\.patch(make|apply)-[A-Za-z0-9]+\.tmp$")
RERUN_ADVICE = "running the same patch again completes it"


def command(name, *args):
    return RUNNER + [program(name)] + [str(a) for a in args]




def temporary_files(folder):
    return [name for name in os.listdir(folder) if TEMPORARY.match(name)]


def default_signals():
    """For preexec_fn: the signals a test sends reach the program with their
    default action, even when the tests were started with one ignored."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def blocked_writing_stdout(pid):
    """Whether the process waits in a write to its standard output (a pipe:
    the only one that can be full)."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            if "pipe_write" in f.read():
                return True
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    # write is 1 on x86-64, 4 on i386 (the 32-bit build)
    return len(fields) > 1 and fields[0] in ("1", "4") and fields[1] == "0x1"


def blocked_reading_stdin(pid):
    """Whether the process waits in a read of its standard input (a pipe)."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            if "pipe_read" in f.read():
                return True
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    # read is 0 on x86-64, 3 on i386 (the 32-bit build)
    return len(fields) > 1 and fields[0] in ("0", "3") and fields[1] == "0x0"


class ReliabilityTest(TempDirTest):
    def listing(self, folder=None):
        return set(os.listdir(folder or self.dir))

    def assert_one_line(self, returncode, stderr, status, pattern):
        self.assertEqual(returncode, status, stderr)
        lines = stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, stderr)
        self.assertRegex(lines[0], pattern)
        return lines[0]

    def assert_old_or_absent(self, path, old):
        """The final name: absent when it did not exist, else its old content."""
        if old is None:
            self.assertFalse(os.path.lexists(path), "an output was left under its final name")
        else:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), old, "the existing file lost its content")

    def prepare_output(self, path, old):
        """`old` is no patch: patchmake replaces it only with --force."""
        if old is not None:
            with open(path, "wb") as f:
                f.write(old)
        elif os.path.lexists(path):
            os.remove(path)

    def start(self, name, *args, **kwargs):
        """Starts a program; it is killed at the end of the test if still running."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("preexec_fn", default_signals)
        process = subprocess.Popen(command(name, *args), **kwargs)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        if process.stderr:
            process.stderr.close()

    def finish(self, process):
        """Waits for the end; returns (status, stderr)."""
        try:
            _, stderr = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("still running after %d s" % TIMEOUT)
        return process.returncode, stderr

    # --- patchmake on big files ---------------------------------------------

    def big_pair(self):
        """A target and a base of BIG allocated bytes that differ in two
        places, and the patch between them."""
        edits = [(10, b"AAAAA"), (BIG - 1000, b"BBBBB")]
        target = self.allocated("target.bin", BIG, edits)
        base = self.allocated("base.bin", BIG)
        return target, base, patch_bytes(BIG, edits)

    def wait_until_writing(self, process, final, old):
        """Waits until the run has visibly started writing its output: a
        temporary file in the folder, or the final name created or emptied
        (a program that writes it directly)."""
        folder = os.path.dirname(final)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if process.poll() is not None:
                self.fail("the run ended (status %d) before it could be interrupted"
                          % process.returncode)
            if temporary_files(folder):
                break
            try:
                size = os.path.getsize(final)
                if old is None or size != len(old):
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.001)
        else:
            self.fail("no output appeared within 10 s")
        time.sleep(0.02)  # well inside the run, which takes a good part of a second
        self.assertIsNone(process.poll(), "the run ended before it could be interrupted")

    # --- patchapply stopped at its first progress line ----------------------

    def start_stalled(self, *args):
        """Starts patchapply with its standard output on a full pipe and
        waits until it stops at its first progress line. Returns the process
        and the pipe's reading end, for drain()."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.filler = 0
        for size in (4096, 1):
            try:
                while True:
                    self.filler += os.write(write_end, bytes(size))
            except BlockingIOError:
                pass
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
        try:
            process = self.start("patchapply", *args, stdout=write_end)
        finally:
            os.close(write_end)
        deadline = time.monotonic() + 10
        while not blocked_writing_stdout(process.pid):
            if process.poll() is not None:
                self.fail("patchapply ended (status %d) before its first progress line: %r"
                          % (process.returncode, process.stderr.read()))
            if time.monotonic() > deadline:
                self.fail("no progress line within 10 s")
            time.sleep(0.001)
        return process, read_end

    def drain(self, read_end):
        """Lets the stalled run go on; returns what it wrote on stdout."""
        data = b""
        deadline = time.monotonic() + TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("standard output still open after %d s" % TIMEOUT)
            if select.select([read_end], [], [], left)[0]:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    return data[self.filler:]
                data += chunk

    def small_pair(self):
        """A base, a target and the patch between them, small and random."""
        rng = random.Random(10)
        base = rng.randbytes(300_000)
        target = bytearray(base)
        for p in range(0, len(target), 997):
            target[p] ^= 0xFF
        self.target_data = bytes(target) + rng.randbytes(100_000)
        self.target = self.write("target.bin", self.target_data)
        self.base = self.write("base.bin", base)
        self.patch = self.path("upd.pat")
        made = run("patchmake", self.target, self.base, self.patch, timeout=TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stderr)


@posix_only("signals, /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class Interrupted(ReliabilityTest):
    def test_outputs_appear_only_complete(self):
        # Seen in the middle of the run: a temporary file in the folder, and
        # the final name still absent or with its old content; at the end,
        # the final name with the whole result and no temporary file.
        target, base, expected = self.big_pair()
        out = self.path("out")
        for old in (None, b"old content"):
            with self.subTest("patchmake", existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing() | {"out"}
                process = self.start("patchmake", "--force", target, base, out)
                deadline = time.monotonic() + 10
                while not temporary_files(self.dir):
                    if process.poll() is not None or time.monotonic() > deadline:
                        self.fail("no temporary file seen during the run")
                    time.sleep(0.001)
                process.send_signal(signal.SIGSTOP)
                try:
                    self.assert_old_or_absent(out, old)
                finally:
                    process.send_signal(signal.SIGCONT)
                status, stderr = self.finish(process)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(self.read("out"), expected)
                self.assertEqual(self.listing(), before)

        self.small_pair()
        for old in (None, b"old content"):
            with self.subTest("patchapply", existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing() | {"out"}
                process, stdout = self.start_stalled(self.base, self.patch, out)
                self.assertEqual(len(temporary_files(self.dir)), 1, self.listing())
                self.assert_old_or_absent(out, old)
                self.drain(stdout)
                status, stderr = self.finish(process)
                self.assertEqual(status, 0, stderr)
                self.assertTrue(files_equal(out, self.target))
                self.assertEqual(self.listing(), before)

    def test_patchmake_ends_by_the_signal_and_leaves_nothing(self):
        target, base, _ = self.big_pair()
        out = self.path("out")
        cases = [(signal.SIGINT, None), (signal.SIGTERM, None), (signal.SIGHUP, None),
                 (signal.SIGPIPE, None), (signal.SIGTERM, b"old patch")]
        for signum, old in cases:
            with self.subTest(signal=signum.name, existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing()
                process = self.start("patchmake", "--force", target, base, out)
                self.wait_until_writing(process, out, old)
                process.send_signal(signum)
                status, stderr = self.finish(process)
                self.assertEqual(status, -signum, stderr)
                self.assert_old_or_absent(out, old)
                self.assertEqual(self.listing(), before, "a leftover")

    def test_patchapply_into_output_ends_by_the_signal_and_leaves_nothing(self):
        self.small_pair()
        out = self.path("out")
        for old in (None, b"old output"):
            with self.subTest(existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing()
                process, _ = self.start_stalled(self.base, self.patch, out)
                process.send_signal(signal.SIGTERM)
                status, stderr = self.finish(process)
                self.assertEqual(status, -signal.SIGTERM, stderr)
                self.assert_old_or_absent(out, old)
                self.assertEqual(self.listing(), before, "a leftover")

    def test_sigkill_leaves_at_most_a_temporary_file(self):
        target, base, _ = self.big_pair()
        out = self.path("out")
        for old in (None, b"old patch"):
            with self.subTest("patchmake", existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing()
                process = self.start("patchmake", "--force", target, base, out)
                self.wait_until_writing(process, out, old)
                process.send_signal(signal.SIGKILL)
                self.assertEqual(self.finish(process)[0], -signal.SIGKILL)
                self.assert_old_or_absent(out, old)
                for name in self.listing() - before:
                    self.assertRegex(name, TEMPORARY)
                    os.remove(self.path(name))

        self.small_pair()
        for old in (None, b"old output"):
            with self.subTest("patchapply", existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing()
                process, _ = self.start_stalled(self.base, self.patch, out)
                process.send_signal(signal.SIGKILL)
                self.assertEqual(self.finish(process)[0], -signal.SIGKILL)
                self.assert_old_or_absent(out, old)
                for name in self.listing() - before:
                    self.assertRegex(name, TEMPORARY)
                    os.remove(self.path(name))

    @not_sanitized("two in-place runs over 1 GiB")
    def test_in_place_sigterm_then_run_again(self):
        # A record every 4 MiB; SIGTERM once a quarter of the base is patched.
        edits = [(p + 3, b"edit") for p in range(0, BIG, 4 << 20)]
        target = self.sparse("target.bin", BIG, edits)
        base = self.sparse("base.bin", BIG)
        patch = self.write("upd.pat", patch_bytes(BIG, edits))
        process = self.start("patchapply", base, patch)
        while process.poll() is None:
            reached = writing_position(process.pid, base)
            if reached is not None and reached >= BIG // 4:
                process.send_signal(signal.SIGTERM)
                break
        status, stderr = self.finish(process)
        self.assertEqual(status, -signal.SIGTERM, stderr)
        again = run("patchapply", base, patch, timeout=TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(files_equal(base, target))


@posix_only("a shell's ulimit and SIGXFSZ")
class ShellFileSizeLimit(ReliabilityTest):
    def test_file_size_limit_of_a_shell(self):
        # The shell leaves SIGXFSZ at its default: the program must not die
        # of it. 200 blocks are 100 or 200 KiB, depending on the shell.
        self.small_pair()
        out = self.path("out")
        for name, args in [("patchmake", [self.target, self.base, out]),
                           ("patchapply", [self.base, self.patch, out])]:
            with self.subTest(name):
                before = self.listing()
                result = subprocess.run(
                    ["sh", "-c", 'ulimit -f 200; exec "$0" "$@"'] + command(name, *args),
                    capture_output=True, timeout=TIMEOUT)
                self.assert_one_line(result.returncode, result.stderr, 1, "File too large")
                self.assertFalse(os.path.exists(out))
                self.assertEqual(self.listing(), before, "a leftover")


@posix_only("/dev/zero, signals, /proc")
class ChangingInputs(ReliabilityTest):
    CHANGED = r"patchmake: '.*' changed while being read"

    def assert_refused(self, returncode, stderr, out, before):
        self.assert_one_line(returncode, stderr, 1, self.CHANGED)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(self.listing(), before, "a leftover")

    def test_dev_zero_as_target(self):
        # The base is as long as the time the run may take: today's reading
        # to the end finds no difference there, then carries every byte and
        # stops at the file size limit instead of filling the disk.
        base = self.sparse("base.bin", BIG)
        out = self.path("out")
        before = self.listing()
        result = run("patchmake", "/dev/zero", base, out, timeout=TIMEOUT,
                     preexec_fn=limit_file_size(1 << 20))
        self.assert_refused(result.returncode, result.stderr, out, before)

    def test_dev_zero_as_checked_base(self):
        # A checked patch carries the base's length and CRC-32: a base that
        # never ends has neither, and reading it to its end never stops.
        # Into a file (summed after the scan) and into a stream (summed
        # first).
        target = self.path("target.bin")
        with open(target, "wb") as f:
            f.write(os.urandom(100000))
        for patch in ("out", "-"):
            with self.subTest(patch=patch):
                out = self.path("out")
                before = self.listing()
                result = run("patchmake", "--checked", target, "/dev/zero",
                             patch, timeout=TIMEOUT)
                self.assert_refused(result.returncode, result.stderr, out,
                                    before)

    @not_sanitized("reads 2 GiB")
    def test_target_that_grows_during_the_run(self):
        target, base, _ = self.big_pair()
        out = self.path("out")
        before = self.listing()
        process = self.start("patchmake", "--force", target, base, out)
        deadline = time.monotonic() + TIMEOUT
        with open(target, "ab") as grow:
            while process.poll() is None and time.monotonic() < deadline:
                grow.write(b"\xff" * 4096)
                grow.flush()
                time.sleep(0.001)
        self.assert_refused(*self.finish(process), out, before)

    def test_target_that_shrinks_during_the_run(self):
        target, base, _ = self.big_pair()
        out = self.path("out")
        before = self.listing()
        process = self.start("patchmake", "--force", target, base, out)
        self.wait_until_writing(process, out, None)
        os.truncate(target, 4096)
        self.assert_refused(*self.finish(process), out, before)


@posix_only("pipes, /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class ChangesDuringInPlaceRun(ReliabilityTest):
    SIZE = 1 << 20
    EDITS = [(10, b"AAAAA"), (SIZE - 1000, b"BBBBB")]

    def setUp(self):
        super().setUp()
        # Cut short, data fails the read; a hole would still read as zeros.
        self.base = self.write("base.bin", bytes(self.SIZE))
        self.patch = self.write("upd.pat", patch_bytes(self.SIZE, self.EDITS))

    def test_record_appended_to_the_patch(self):
        # Only the bytes that were checked may be applied.
        process, stdout = self.start_stalled(self.base, self.patch)
        with open(self.patch, "ab") as f:
            f.write(record(self.SIZE - 100, b"CCCCC"))
        output = self.drain(stdout)
        status, stderr = self.finish(process)
        self.assertEqual(status, 1, stderr)
        self.assertRegex(stderr.decode(), r"patch '.*' changed while it was being applied")
        self.assertNotIn(b"Done.", output)

    def test_base_cut_short_by_another_process(self):
        # A rerun would be refused (the base is too short for the patch):
        # no advice to run it again.
        process, stdout = self.start_stalled(self.base, self.patch)
        os.truncate(self.base, 4096)
        self.drain(stdout)
        status, stderr = self.finish(process)
        self.assertEqual(status, 1, stderr)
        self.assertRegex(stderr.decode(), "cut short")
        self.assertNotIn(RERUN_ADVICE, stderr.decode())


@posix_only("/dev/null, loop devices")
class Devices(ReliabilityTest):
    def test_dev_null_as_output(self):
        self.small_pair()
        result = run("patchapply", self.base, self.patch, "/dev/null", timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(int(RESULT.search(result.stdout).group(1), 16),
                         crc32_of_file(self.target))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def loop_device(self, data):
        image = self.write("disk.img", data)
        made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot make a loop device here: %s" % made.stderr.decode().strip())
        device = made.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        return device

    def test_block_device(self):
        rng = random.Random(6)
        disk = rng.randbytes(1 << 20)
        device = self.loop_device(disk)
        other = rng.randbytes(1_200_000)
        other_file = self.write("other.bin", other)

        def edited(data):
            out = bytearray(data)
            for p in range(100, len(out), 5000):
                out[p] ^= 0x55
            return bytes(out)

        # name, base operand, base bytes, target, output operand (None: in place)
        cases = [
            ("fits, in place", device, disk, edited(disk[:300_000]), None),
            ("fits, as output", other_file, other, edited(other[:300_000]), device),
            ("too long, in place", device, disk, edited(disk) + b"more" * 1000, None),
            ("too long, as output", other_file, other, edited(other), device),
        ]
        for name, base, base_data, target_data, output in cases:
            with self.subTest(name):
                with open(device, "r+b") as f:
                    f.write(disk)
                target = self.write("target.bin", target_data)
                base_file = self.write("base_copy.bin", base_data)
                patch = self.path("upd.pat")
                made = run("patchmake", target, base_file, patch, timeout=TIMEOUT)
                self.assertEqual(made.returncode, 0, made.stderr)
                result = run("patchapply", base, patch, *([output] if output else []),
                             timeout=TIMEOUT)
                with open(device, "rb") as f:
                    now = f.read()
                if len(target_data) <= len(disk):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(int(RESULT.search(result.stdout).group(1), 16),
                                     crc32_of_file(target))
                    self.assertEqual(now[:len(target_data)], target_data)
                    self.assertEqual(now[len(target_data):], disk[len(target_data):],
                                     "the bytes behind the target changed")
                else:
                    self.assert_one_line(result.returncode, result.stderr, 1, "does not fit")
                    self.assertEqual(now, disk, "the device changed")


@posix_only("symbolic links, RLIMIT_FSIZE")
class Links(ReliabilityTest):
    def test_output_given_as_a_link(self):
        # The name stays a link; the file it points to is the one replaced,
        # and keeps its old content when the run fails part-way.
        self.small_pair()
        reference = self.path("reference.pat")
        self.assertEqual(run("patchmake", self.target, self.base, reference).returncode, 0)
        real = self.path("real")
        os.mkdir(real)
        pointee = os.path.join(real, "file")
        link = self.path("link")
        os.symlink(pointee, link)
        with open(reference, "rb") as f:
            new_patch = f.read()
        cases = [
            ("patchmake", ["--force", self.target, self.base, link], new_patch),
            ("patchapply", [self.base, self.patch, link], self.target_data),
        ]
        for name, args, expected in cases:
            for fails in (False, True):
                with self.subTest(name, fails=fails):
                    self.prepare_output(pointee, b"old content")
                    if not os.path.islink(link):  # removed by a failed case
                        if os.path.lexists(link):
                            os.remove(link)
                        os.symlink(pointee, link)
                    before = (self.listing(), self.listing(real))
                    result = run(name, *args, timeout=TIMEOUT,
                                 preexec_fn=limit_file_size(100_000) if fails else None)
                    self.assertEqual(result.returncode, 1 if fails else 0, result.stderr)
                    self.assertTrue(os.path.islink(link), "the link was replaced or removed")
                    with open(pointee, "rb") as f:
                        self.assertEqual(f.read(), b"old content" if fails else expected)
                    self.assertEqual((self.listing(), self.listing(real)), before)


@posix_only("/dev/fd, FIFOs")
class Guards(ReliabilityTest):
    def test_output_is_the_programs_own_standard_stream(self):
        # /dev/fd/N, never /dev/stdout: a failing run may remove its output
        # name, and /dev/fd/N cannot be removed.
        self.small_pair()
        stream = self.path("stream")
        for fd, key in [(1, "stdout"), (2, "stderr")]:
            with self.subTest(key):
                with open(stream, "wb") as f:
                    result = run("patchapply", self.base, self.patch, "/dev/fd/%d" % fd,
                                 timeout=TIMEOUT, **{key: f})
                with open(stream, "rb") as f:
                    written = f.read()
                message = (result.stderr if fd == 1 else written).decode(errors="replace")
                self.assertEqual(result.returncode, 1, message[:200])
                self.assertRegex(message[:1000], "standard (output|error)")
                self.assertNotIn(self.target_data[:64], written, "result bytes were written")
                self.assertNotIn(b"Done.", written)

    def test_fifo_without_a_writer(self):
        # patchmake's BASE and every program's PATCH may be a pipe and wait
        # for its writer, as cat does; every other input and the output
        # must be positioned.
        self.small_pair()
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        out = self.path("out")
        cases = [
            ("patchmake TARGET", ["patchmake", fifo, self.base, out]),
            ("patchapply BASE", ["patchapply", fifo, self.patch, out]),
            ("patchapply OUTPUT", ["patchapply", self.base, self.patch, fifo]),
        ]
        for name, args in cases:
            with self.subTest(name):
                before = self.listing()
                try:
                    result = run(*args, timeout=5)
                except subprocess.TimeoutExpired:
                    self.fail("still waiting for the pipe after 5 s")
                self.assert_one_line(result.returncode, result.stderr, 1, "pipe")
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
                self.assertEqual(self.listing(), before)


@posix_only("file names of 1500 bytes, /dev/full, RLIMIT_FSIZE")
class Messages(ReliabilityTest):
    def test_long_names_appear_whole(self):
        self.small_pair()
        folder = os.path.join(self.dir, *(c * 210 for c in "abcdefg"))
        missing = os.path.join(folder, "missing.bin")
        self.assertGreater(len(missing), 1500)
        os.makedirs(folder)
        out = os.path.join(folder, "out.bin")
        # name, program and operands, the file named, preexec_fn, reason
        cases = [
            ("patchmake, missing target", ["patchmake", missing, self.base, self.path("out")],
             missing, None, os.strerror(errno.ENOENT)),
            ("patchapply, missing base", ["patchapply", missing, self.patch, self.path("out")],
             missing, None, os.strerror(errno.ENOENT)),
            ("patchapply, output hits the file size limit",
             ["patchapply", self.base, self.patch, out], out, limit_file_size(100_000),
             os.strerror(errno.EFBIG)),
        ]
        for name, args, named, preexec, reason in cases:
            with self.subTest(name):
                result = run(*args, timeout=TIMEOUT, preexec_fn=preexec)
                line = self.assert_one_line(result.returncode, result.stderr, 1, ".")
                self.assertTrue(named in line, "the name is cut: ..." + line[-100:])
                self.assertTrue(line.endswith(reason), line[-200:])
                self.assertEqual(os.listdir(folder), [])

    def test_result_line_cannot_be_written(self):
        # The output is complete and stays; the status says the line is lost.
        self.small_pair()
        out = self.path("out")
        with open("/dev/full", "wb") as full:
            result = run("patchapply", self.base, self.patch, out, stdout=full,
                         timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             "cannot write the result line")
        self.assertTrue(files_equal(out, self.target))


if __name__ == "__main__":
    unittest.main()
