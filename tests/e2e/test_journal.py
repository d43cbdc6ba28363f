"""patchapply --journal FILE: a run in place keeps its last checkpoint in
FILE and removes it at the end; a run that finds FILE goes on from there.
A journal of another base or patch, or a damaged one, is refused with
nothing written."""
import os
import random
import re
import shutil
import select
import signal
import struct
import subprocess
import time
import unittest
import zlib

from e2e_support import (MiB, RUNNER, UNDER_WINE, TempDirTest, crc32_of_file,
                         files_equal, posix_only, program, run)
from test_interrupted import stop_writing_at, writing_position

SIZE = 96 * MiB
RESULT_CRC = re.compile(rb"Result crc32=([0-9A-F]{8})")
RESUMING = re.compile(rb"^patchapply: resuming from the journal '[^']*' at byte (\d+) of the "
                      rb"patch \(byte (\d+) of the result\)\n", re.M)


def write_pair(base_path, target_path, size, seed):
    """A base and a target with scattered edits in every MiB and 1 MiB more
    at the end: many records across the whole base."""
    rng = random.Random(seed)
    with open(base_path, "wb") as base, open(target_path, "wb") as target:
        for _ in range(0, size, MiB):
            chunk = rng.randbytes(MiB)
            base.write(chunk)
            edited = bytearray(chunk)
            for _ in range(40):
                edited[rng.randrange(MiB)] ^= 0xFF
            target.write(edited)
        target.write(rng.randbytes(MiB))


def file_index(path):
    """The base's index as the program keeps it in a journal: its inode
    number; under Wine none is known, and a journal without one says
    nothing of the file."""
    return 0 if UNDER_WINE else os.stat(path).st_ino


def journal_bytes(base_length, target_length, patch_length, patch_crc, patch_at=0, target_at=0,
                  index=0):
    """A journal as the program writes it: 72 bytes and their CRC-32."""
    body = b"PTJOURN\x02" + struct.pack("<QQQIIQQQQ", base_length, target_length, patch_length,
                                        patch_crc, 0, 0, index, patch_at, target_at)
    return body + struct.pack("<I", zlib.crc32(body))


class JournalRefusals(TempDirTest):
    def setUp(self):
        super().setUp()
        self.base = self.path("base.bin")
        self.target = self.path("target.bin")
        self.patch = self.path("upd.pat")
        write_pair(self.base, self.target, MiB, 5)
        made = run("patchmake", self.target, self.base, self.patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.work = self.path("work.bin")
        self.journal = self.path("work.journal")

    def test_table(self):
        patch = self.read("upd.pat")
        base_length = os.path.getsize(self.base)
        target_length = os.path.getsize(self.target)
        crc = zlib.crc32(patch)
        shutil.copyfile(self.base, self.work)
        index = file_index(self.work)
        sound = journal_bytes(base_length, target_length, len(patch), crc, index=index)
        damaged = bytearray(sound)
        damaged[44] ^= 0x01
        earlier = b"PTJOURN\x01" + struct.pack("<QQQIIQQ", base_length, target_length,
                                               len(patch), crc, 0, 0, 0)
        earlier += struct.pack("<I", zlib.crc32(earlier))
        first_record = struct.unpack_from("<Q", patch, 8)[0]
        # (name, journal's bytes or None, exit status, message on stderr)
        cases = [
            ("no journal", None, 0, None),
            ("this base and patch", sound, 0, b"resuming from the journal"),
            ("another patch", journal_bytes(base_length, target_length, len(patch), crc ^ 1,
                                            index=index),
             1, b"belongs to another patch or base"),
            ("another base", journal_bytes(base_length + 1, target_length, len(patch), crc,
                                           index=index),
             1, b"belongs to another patch or base"),
            ("damaged", bytes(damaged), 1, b"is damaged"),
            ("cut", sound[:-1], 1, b"is damaged"),
            ("no journal at all", b"hello\n", 1, b"is damaged"),
            ("the earlier form", earlier, 1, b"kept by an earlier patchapply"),
            # A checkpoint past the first record, which the base lacks.
            ("records missing", journal_bytes(base_length, target_length, len(patch), crc,
                                              patch_at=8, target_at=first_record + 1,
                                              index=index),
             1, b"is patched up to byte %d of the result, but byte %d is not the patch's"
             % (first_record + 1, first_record)),
        ]
        if not UNDER_WINE:
            cases.append(("another file", journal_bytes(base_length, target_length, len(patch),
                                                        crc, index=index + 1),
                          1, b"belongs to another file than"))
        plain = self.path("plain.bin")
        shutil.copyfile(self.base, plain)
        without = run("patchapply", plain, self.patch)
        self.assertEqual(without.returncode, 0, without.stderr)
        for name, journal, status, message in cases:
            with self.subTest(name=name):
                shutil.copyfile(self.base, self.work)
                self.assertEqual(file_index(self.work), index)
                if journal is not None:
                    self.write("work.journal", journal)
                elif os.path.exists(self.journal):
                    os.remove(self.journal)
                result = run("patchapply", "--journal", self.journal, self.work, self.patch)
                self.assertEqual(result.returncode, status, result.stderr)
                if message is not None:
                    self.assertIn(message, result.stderr)
                if status == 0:
                    # The same result and result line as without a journal,
                    # and no journal left.
                    self.assertTrue(files_equal(self.work, self.target))
                    self.assertEqual(result.stdout, without.stdout)
                    self.assertFalse(os.path.exists(self.journal))
                else:
                    self.assertTrue(files_equal(self.work, self.base))
                    self.assertEqual(self.read("work.journal"), journal)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    # The next step: the journal's name, and what to do.
                    self.assertIn(b"nothing was written: ", result.stderr)
                    self.assertIn(b"remove '%s' and run again" % self.journal.encode(),
                                  result.stderr)

    @posix_only("FIFOs and symbolic links")
    def test_file_kinds(self):
        # A FIFO would block the open, and a device holds no journal: both
        # refused at once. A journal reached through a link is written and
        # removed where the link leads.
        fifo = self.path("fifo.journal")
        os.mkfifo(fifo)
        folder = self.path("folder.journal")
        os.mkdir(folder)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        terminal = self.path("terminal.journal")
        os.symlink(os.ttyname(slave), terminal)
        for journal in (fifo, "/dev/null", folder, terminal):
            with self.subTest(journal=journal):
                shutil.copyfile(self.base, self.work)
                result = run("patchapply", "--journal", journal, self.work, self.patch,
                             timeout=20)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"is not a regular file", result.stderr)
                self.assertTrue(files_equal(self.work, self.base))
        shutil.copyfile(self.base, self.work)
        link = self.path("link.journal")
        os.symlink("real.journal", link)
        result = run("patchapply", "--journal", link, self.work, self.patch)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(files_equal(self.work, self.target))
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.exists(self.path("real.journal")))

    def test_usage_errors(self):
        shutil.copyfile(self.base, self.work)
        # "-" would be a standard stream for any other operand.
        dash = run("patchapply", "--journal", "-", self.work, self.patch, cwd=self.dir)
        self.assertEqual(dash.returncode, 2, dash.stderr)
        self.assertIn(b"--journal", dash.stderr)
        self.assertFalse(os.path.exists(self.path("-")))
        self.assertTrue(files_equal(self.work, self.base))
        for extra in ([self.path("out.bin")], ["--check"]):
            with self.subTest(extra=extra):
                result = run("patchapply", "--journal=" + self.journal, self.work, self.patch,
                             *extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"--journal", result.stderr)
                self.assertFalse(os.path.exists(self.journal))
                self.assertFalse(os.path.exists(self.path("out.bin")))
                self.assertTrue(files_equal(self.work, self.base))


@posix_only("SIGKILL and /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class JournalAfterKill(TempDirTest):
    def test_killed_then_run_again(self):
        base = self.path("base.bin")
        target = self.path("target.bin")
        write_pair(base, target, SIZE, 11)
        rng = random.Random(23)
        work = self.path("work.bin")
        journal = self.path("work.journal")
        for checked in (False, True):
            patch = self.path("upd.ck" if checked else "upd.pat")
            made = run("patchmake", *(["--checked"] if checked else []), target, base, patch)
            self.assertEqual(made.returncode, 0, made.stderr)
            # SIGINT's line says how to go on; SIGKILL leaves no word.
            for sig in (signal.SIGKILL, signal.SIGINT if checked else signal.SIGKILL):
                moment = rng.uniform(0.3, 0.95)
                with self.subTest(checked=checked, moment=moment, sig=sig):
                    shutil.copyfile(base, work)
                    command = ["--journal", journal, work, patch]
                    stderr = self.kill_at(command, work, int(moment * SIZE), sig)
                    if sig == signal.SIGINT:
                        self.assertEqual(stderr.decode(),
                                         "patchapply: interrupted; '%s' is partly patched, "
                                         "running the same command again completes it\n" % work)
                    self.assertTrue(os.path.exists(journal))
                    again = run("patchapply", *command)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    resuming = RESUMING.search(again.stderr)
                    self.assertIsNotNone(resuming, again.stderr)
                    # Killed well past the first checkpoints.
                    self.assertGreater(int(resuming.group(2)), 0)
                    self.assertTrue(files_equal(work, target))
                    self.assertEqual(RESULT_CRC.search(again.stdout).group(1).decode(),
                                     "%08X" % crc32_of_file(target))
                    self.assertFalse(os.path.exists(journal))

    def kill_at(self, args, work, position, sig):
        """Stops an in-place run with `sig` once it writes at `position`;
        returns what it wrote on stderr."""
        returncode, stderr = stop_writing_at(args, work, position, sig)
        self.assertNotEqual(returncode, 0,
                            "the run ended before it reached %d" % position)
        return stderr

def pause_writing_at(args, work, position):
    """Starts patchapply with `args` and stops it (SIGSTOP) once it writes
    `work` at `position` or beyond; returns the stopped process, or None
    when it ended first."""
    process = subprocess.Popen([program("patchapply")] + [str(a) for a in args],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while process.poll() is None:
        process.send_signal(signal.SIGSTOP)
        reached = writing_position(process.pid, work)
        if reached is not None and reached >= position:
            return process
        process.send_signal(signal.SIGCONT)
        time.sleep(0.0005)
    process.communicate()
    return None


@posix_only("SIGKILL, SIGSTOP and /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class JournalBoundToItsFile(TempDirTest):
    """A journal serves only the file it was kept for, and the run acts
    only on the journal file that it made."""
    SIZE = 48 * MiB

    def setUp(self):
        super().setUp()
        self.base = self.path("base.bin")
        self.target = self.path("target.bin")
        write_pair(self.base, self.target, self.SIZE, 31)
        self.patch = self.path("upd.pat")
        self.checked = self.path("upd.ck")
        for patch, extra in ((self.patch, []), (self.checked, ["--checked"])):
            made = run("patchmake", *extra, self.target, self.base, patch)
            self.assertEqual(made.returncode, 0, made.stderr)
        self.journal = self.path("work.journal")

    def interrupted(self, work, patch):
        """`work`, a copy of the base, left partly patched by a run killed
        past its first checkpoints, and that run's journal."""
        shutil.copyfile(self.base, work)
        returncode, _ = stop_writing_at(["--journal", self.journal, work, patch], work,
                                        int(0.7 * self.SIZE), signal.SIGKILL)
        self.assertEqual(returncode, -signal.SIGKILL)
        return self.read("work.journal")

    def test_journal_of_another_file_of_the_same_length(self):
        crc = "%08X" % crc32_of_file(self.target)
        cases = [
            ("classic", self.patch, []),
            ("--expect-crc", self.patch, ["--expect-crc", crc]),
            ("checked", self.checked, []),
        ]
        advice = b"remove '%s' and run again" % self.journal.encode()
        for name, patch, extra in cases:
            with self.subTest(name=name):
                work = self.path("a.bin")
                kept = self.interrupted(work, patch)
                left = self.path("left.bin")
                shutil.copyfile(work, left)
                # Another file, and the same one restored from the base
                # (its inode kept): neither holds what the journal says.
                other = self.path("b.bin")
                shutil.copyfile(self.base, other)
                for refused_file in (other, work):
                    shutil.copyfile(self.base, refused_file)
                    refused = run("patchapply", *extra, "--journal", self.journal, refused_file,
                                  patch)
                    self.assertEqual(refused.returncode, 1, refused.stderr)
                    self.assertIn(advice, refused.stderr)
                    self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                    self.assertTrue(files_equal(refused_file, self.base))
                    self.assertEqual(self.read("work.journal"), kept)
                shutil.copyfile(left, work)
                if extra:
                    # A wrong CRC-32 fails before the base is touched and
                    # leaves the journal as it was.
                    wrong = run("patchapply", "--expect-crc", "%08X" % (int(crc, 16) ^ 1),
                                "--journal", self.journal, work, patch)
                    self.assertEqual(wrong.returncode, 1, wrong.stderr)
                    self.assertNotIn(b"resuming", wrong.stderr)
                    self.assertTrue(files_equal(work, left))
                    self.assertEqual(self.read("work.journal"), kept)
                # The journal still serves the file it was kept for.
                again = run("patchapply", *extra, "--journal", self.journal, work, patch)
                self.assertEqual(again.returncode, 0, again.stderr)
                resuming = RESUMING.search(again.stderr)
                self.assertIsNotNone(resuming, again.stderr)
                self.assertGreater(int(resuming.group(2)), 0)
                self.assertTrue(files_equal(work, self.target))
                self.assertFalse(os.path.exists(self.journal))

    def test_base_already_the_target(self):
        # Completed since without the journal: said in one line, and the
        # journal goes.
        work = self.path("a.bin")
        self.interrupted(work, self.checked)
        completed = run("patchapply", "--resume", work, self.checked)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        again = run("patchapply", "--journal", self.journal, work, self.checked)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stderr.decode(),
                         "patchapply: '%s' already is the target of patch '%s' (%d bytes, "
                         "crc32 %08X); nothing to do, nothing was written; the journal '%s' of "
                         "an earlier run is removed\n"
                         % (work, self.checked, os.path.getsize(self.target),
                            crc32_of_file(self.target), self.journal))
        self.assertFalse(os.path.exists(self.journal))

    def test_journal_replaced_during_the_run(self):
        # Another file put under the journal's own name is neither replaced
        # at the next checkpoint nor removed.
        work = self.path("work.bin")
        shutil.copyfile(self.base, work)
        process = pause_writing_at(["--journal", self.journal, work, self.patch], work,
                                   self.SIZE // 2)
        self.assertIsNotNone(process, "the run ended before it was stopped")
        try:
            os.remove(self.journal)
            self.write("work.journal", b"someone else's\n")
        finally:
            process.send_signal(signal.SIGCONT)
            stderr = process.communicate()[1]
        self.assertEqual(process.returncode, 1, stderr)
        self.assertIn(b"journal '%s' was replaced by another file during the run"
                      % self.journal.encode(), stderr)
        self.assertEqual(self.read("work.journal"), b"someone else's\n")

    def loop_device(self):
        """A loop device over a scratch file of random bytes, with those
        bytes; skips where none can be made."""
        scratch = self.write("scratch.img", random.Random(3).randbytes(MiB))
        try:
            made = subprocess.run(["losetup", "-f", "--show", scratch],
                                  capture_output=True, timeout=60)
        except (OSError, subprocess.SubprocessError) as error:
            self.skipTest("no loop device: %s" % error)
        if made.returncode != 0:
            self.skipTest("no loop device: %s" % made.stderr.decode(errors="replace"))
        device = made.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        return device, self.read("scratch.img")

    def test_link_switched_during_the_run(self):
        # The link is followed once, at the start: its journal is written
        # and removed where it led then, whatever it names later.
        other = self.write("other.bin", b"someone else's\n")
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        for name in ("a regular file", "a terminal", "a disk"):
            with self.subTest(name=name):
                if name == "a regular file":
                    switched, check = other, lambda: self.read("other.bin") == b"someone else's\n"
                elif name == "a terminal":
                    switched = os.ttyname(slave)
                    check = lambda: not select.select([master], [], [], 0)[0]
                else:
                    switched, held = self.loop_device()

                    def check(device=switched, held=held):
                        with open(device, "rb") as f:
                            return f.read(len(held)) == held
                work = self.path("work.bin")
                shutil.copyfile(self.base, work)
                link = self.path("link.journal")
                real = self.path("real.journal")
                for leftover in (link, real):
                    if os.path.lexists(leftover):
                        os.remove(leftover)
                os.symlink(real, link)
                process = pause_writing_at(["--journal", link, work, self.patch], work,
                                           self.SIZE // 2)
                self.assertIsNotNone(process, "the run ended before it was stopped")
                try:
                    self.assertTrue(os.path.exists(real))
                    os.remove(link)
                    os.symlink(switched, link)
                finally:
                    process.send_signal(signal.SIGCONT)
                    stderr = process.communicate()[1]
                self.assertEqual(process.returncode, 0, stderr)
                self.assertTrue(files_equal(work, self.target))
                self.assertFalse(os.path.exists(real))
                self.assertEqual(os.readlink(link), switched)
                self.assertTrue(check(), name)


if __name__ == "__main__":
    unittest.main()
