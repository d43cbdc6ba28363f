"""patchapply in place, killed with SIGKILL part-way and run again: the
result is the target every time (a checked patch's with --resume). Records carry the target's bytes and the
copied bytes are the file's own, so a second run over a partly patched base
writes the same result."""
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from e2e_support import (MiB, RUNNER, TempDirTest, descriptor_position, files_equal,
                         posix_only, program, run)

SIZE = 256 * MiB
# Where to kill: how far the writing handle has come, as a share of the
# base; 0 is as soon as the base is open for writing.
MOMENTS = [0.0, 0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.7, 0.85, 0.97]


def write_pair(base_path, target_path):
    """A base of SIZE bytes and a target with scattered edits, bursts
    across 65536 boundaries and 1 MiB more at the end."""
    rng = random.Random(99)
    with open(base_path, "wb") as base, open(target_path, "wb") as target:
        for start in range(0, SIZE, MiB):
            chunk = rng.randbytes(MiB)
            base.write(chunk)
            edited = bytearray(chunk)
            for _ in range(40):
                edited[rng.randrange(MiB)] ^= 0xFF
            burst = 65536 * rng.randrange(1, 16) - 100
            edited[burst:burst + 300] = rng.randbytes(300)
            target.write(edited)
        target.write(rng.randbytes(MiB))


def writing_position(pid, path):
    """The position of the process's read-write descriptor on `path`, or
    None while it has none."""
    return descriptor_position(pid, path, os.O_RDWR)


@posix_only("SIGKILL and /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
def stop_writing_at(args, work, position, sig):
    """Runs patchapply with `args` and sends it `sig` once it writes `work`
    at `position` or beyond; returns its status and stderr."""
    process = subprocess.Popen([program("patchapply")] + [str(a) for a in args],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # Looked at while stopped, and let go for a moment at a time: the
        # run takes a tenth of a second, less than a busy machine may take
        # between two looks.
        while process.poll() is None:
            process.send_signal(signal.SIGSTOP)
            reached = writing_position(process.pid, work)
            if reached is not None and reached >= position:
                process.send_signal(sig)
                process.send_signal(signal.SIGCONT)
                break
            process.send_signal(signal.SIGCONT)
            time.sleep(0.0005)
    finally:
        stderr = process.communicate()[1]
    return process.returncode, stderr


class InterruptedInPlace(TempDirTest):
    def test_killed_at_ten_moments_then_run_again(self):
        base = self.path("base.bin")
        target = self.path("target.bin")
        patch = self.path("upd.pat")
        write_pair(base, target)
        made = run("patchmake", target, base, patch)
        self.assertEqual(made.returncode, 0, made.stderr)

        work = self.path("work.bin")
        for moment in MOMENTS:
            with self.subTest(moment=moment):
                shutil.copyfile(base, work)
                self.kill_at(work, patch, int(moment * SIZE))
                again = run("patchapply", work, patch)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertTrue(files_equal(work, target))

    def test_checked_patch_killed_then_resumed(self):
        # The base left behind is neither the patch's base nor its target:
        # refused as it is, with the way on named, and completed by it.
        base = self.path("base.bin")
        target = self.path("target.bin")
        patch = self.path("upd.ck")
        write_pair(base, target)
        made = run("patchmake", "--checked", target, base, patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        work = self.path("work.bin")
        # SIGINT's message says how to go on; SIGKILL leaves no word.
        for moment, sig in ((0.3, signal.SIGINT), (0.6, signal.SIGKILL), (0.9, signal.SIGKILL)):
            with self.subTest(moment=moment):
                shutil.copyfile(base, work)
                stderr = self.kill_at(work, patch, int(moment * SIZE), sig)
                if sig == signal.SIGINT:
                    self.assertEqual(stderr.decode(),
                                     "patchapply: interrupted; '%s' is partly patched, running "
                                     "the same patch again with --resume completes it\n" % work)
                shutil.copyfile(work, self.path("left.bin"))
                again = run("patchapply", work, patch)
                self.assertEqual(again.returncode, 1, again.stderr)
                self.assertIn(b"is neither the base of patch", again.stderr)
                self.assertIn(b"--resume applies the patch anyway", again.stderr)
                self.assertTrue(files_equal(work, self.path("left.bin")))
                resumed = run("patchapply", "--resume", work, patch)
                self.assertEqual(resumed.returncode, 0, resumed.stderr)
                self.assertTrue(files_equal(work, target))

    def kill_at(self, work, patch, position, sig=signal.SIGKILL):
        """Stops an in-place run with `sig` once it writes at `position`;
        returns what it wrote on stderr."""
        returncode, stderr = stop_writing_at([work, patch], work, position, sig)
        self.assertNotEqual(returncode, 0,
                            "the run ended before it reached %d" % position)
        if sig == signal.SIGKILL:
            self.assertEqual(returncode, -signal.SIGKILL)
        return stderr


if __name__ == "__main__":
    unittest.main()
