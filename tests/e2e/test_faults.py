"""Faults injected from outside, end to end, where the programs' own tests
do not already cover them: writes that fail part-way through a large output
(RLIMIT_FSIZE), reads that fail (a directory opened for reading fails its
reads with EISDIR), and a base that even root cannot write. Each run: the
right status, one line on stderr, no incomplete output left behind, and no
input changed."""
import os
import random
import shutil
import subprocess
import unittest

from e2e_support import TempDirTest, limit_file_size, posix_only, run


@posix_only("RLIMIT_FSIZE, directories as files, chattr")
class Faults(TempDirTest):
    def setUp(self):
        super().setUp()
        rng = random.Random(5)
        self.base_data = rng.randbytes(400_000)
        target = bytearray(self.base_data)
        for p in range(0, len(target), 1000):
            target[p] ^= 0xFF
        self.target_data = bytes(target) + rng.randbytes(2_000_000)  # a large patch
        self.target = self.write("target.bin", self.target_data)
        self.base = self.write("base.bin", self.base_data)
        self.patch = self.path("upd.pat")
        made = run("patchmake", self.target, self.base, self.patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(self.patch, "rb") as f:
            self.patch_data = f.read()
        self.directory = self.path("dir")
        os.mkdir(self.directory)

    def assert_one_line(self, result, status, pattern):
        self.assertEqual(result.returncode, status, result.stderr)
        lines = result.stderr.decode().splitlines(keepends=True)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertRegex(lines[0], pattern)

    def assert_inputs_unchanged(self):
        self.assertEqual(self.read("base.bin"), self.base_data)
        self.assertEqual(self.read("target.bin"), self.target_data)
        self.assertEqual(self.read("upd.pat"), self.patch_data)

    def test_failures(self):
        out = self.path("out")
        fsize = limit_file_size(300_000)
        # name, program and operands, preexec_fn, stderr pattern
        cases = [
            ("patchmake: the patch hits the file size limit",
             ["patchmake", self.target, self.base, out], fsize,
             r"^patchmake: cannot write '.*out': File too large\n"),
            ("patchapply: the output hits the file size limit",
             ["patchapply", self.base, self.patch, out], fsize,
             r"^patchapply: cannot write '.*out': File too large\n"),
            ("patchmake: the target's reads fail",
             ["patchmake", self.directory, self.base, out], None,
             r"^patchmake: cannot (read|determine the length of) '.*dir'"),
            ("patchapply: the base's reads fail, new output",
             ["patchapply", self.directory, self.patch, out], None,
             r"^patchapply: cannot read '.*dir': Is a directory\n"),
            ("patchapply: the patch's reads fail, new output",
             ["patchapply", self.base, self.directory, out], None,
             r"^patchapply: cannot read '.*dir': Is a directory\n"),
            ("patchapply: the patch's reads fail, in place",
             ["patchapply", self.base, self.directory], None,
             r"^patchapply: cannot read '.*dir': Is a directory\n"),
        ]
        for name, command, preexec, pattern in cases:
            with self.subTest(name):
                result = run(*command, preexec_fn=preexec)
                self.assert_one_line(result, 1, pattern)
                self.assertFalse(os.path.exists(out), "an incomplete output was left")
                self.assert_inputs_unchanged()

    def test_listing_hits_the_file_size_limit(self):
        # The listing goes to a file the caller opened: it stays, but the
        # status and the message say that it is incomplete.
        with open(self.path("listing"), "wb") as listing:
            result = run("patchlist", self.patch, stdout=listing,
                         preexec_fn=limit_file_size(300_000))
        self.assert_one_line(result, 1, r"^patchlist: cannot write the listing")
        self.assertEqual(os.path.getsize(self.path("listing")), 300_000)

    def test_immutable_base_in_place(self):
        # Root may write any file but an immutable one. Refused before any
        # byte changes; once the flag is gone the same run succeeds.
        if subprocess.run(["chattr", "+i", self.base], capture_output=True).returncode != 0:
            self.skipTest("the file system has no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.base])
        result = run("patchapply", self.base, self.patch)
        self.assert_one_line(result, 1, r"^patchapply: cannot open '.*base\.bin' for writing: ")
        self.assertEqual(result.stdout, b"")
        self.assert_inputs_unchanged()
        subprocess.run(["chattr", "-i", self.base], check=True)
        granted = run("patchapply", self.base, self.patch)
        self.assertEqual(granted.returncode, 0, granted.stderr)
        self.assertEqual(self.read("base.bin"), self.target_data)


if __name__ == "__main__":
    unittest.main()
