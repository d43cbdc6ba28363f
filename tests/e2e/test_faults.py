"""Faults injected from outside, end to end, where the programs' own tests
do not already cover them: writes that fail part-way through a large output
(RLIMIT_FSIZE), reads that fail (a directory opened for reading fails its
reads with EISDIR), a base that even root cannot write, and too little
memory (RLIMIT_AS). Each run: the right status, one line on stderr, no
incomplete output left behind, and no input changed."""
import os
import random
import resource
import shutil
import struct
import subprocess
import unittest
import zlib

from e2e_support import (RUNNER, SANITIZED, MiB, TempDirTest, limit_file_size,
                         posix_only, run)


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


def limit_memory(limit):
    """For preexec_fn: an address space of at most `limit` bytes, so that
    any allocation beyond it fails (std::bad_alloc in C++)."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


@posix_only("RLIMIT_AS")
@unittest.skipIf(SANITIZED, "the sanitizers reserve terabytes of address space")
@unittest.skipIf(RUNNER, "the limit would fall on the emulator")
class TooLittleMemory(TempDirTest):
    """patchapply once died of an uncaught std::bad_alloc (SIGABRT,
    status 134) when the memory to keep a patch of up to 64 MiB could not be
    had. No input and no limit may make a program crash."""

    TARGET = 48 * MiB
    DATA = b"\x01" * 256

    def big_patch(self):
        """A patch that sets every byte of a TARGET-byte target to 1, and the
        CRC-32 of that target."""
        with open(self.path("upd.pat"), "wb") as f:
            f.write(struct.pack("<Q", self.TARGET))
            record_code = struct.pack("<B", 0)  # 256 bytes
            for offset in range(0, self.TARGET, 256):
                f.write(struct.pack("<Q", offset) + record_code + self.DATA)
        crc = 0
        chunk = self.DATA * 4096
        for _ in range(self.TARGET // len(chunk)):
            crc = zlib.crc32(chunk, crc)
        return self.path("upd.pat"), crc

    def test_patch_that_cannot_be_kept_is_read_twice(self):
        # A 48 MiB patch (about 50 MiB) in 40 MiB of address space: its copy
        # cannot be had, so it is read again, as a longer patch is.
        patch, crc = self.big_patch()
        base = self.sparse("base.bin", self.TARGET)
        out = self.path("out")
        for args in (["--check", base, patch], [base, patch, out], [base, patch]):
            with self.subTest(args=args[:1]):
                result = run("patchapply", *args, preexec_fn=limit_memory(40 * MiB))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, rb"crc32=%08X   \n\Z" % crc)
        for path in (out, base):
            with open(path, "rb") as f:
                self.assertEqual(zlib.crc32(f.read()), crc)

    def loader_dies(self, command, limit, signal):
        """Whether the system's dynamic loader alone, mapping the program's
        libraries under the same limit and running none of its code
        (LD_TRACE_LOADED_OBJECTS), dies by the same signal: 32-bit glibc's
        does in a window of a few KiB where a library is just too large to
        map, before the program's first instruction."""
        environment = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
        traced = run(command[0], stdout=subprocess.DEVNULL, env=environment,
                     preexec_fn=limit_memory(limit))
        return traced.returncode == signal

    def test_no_limit_makes_a_program_crash(self):
        # Limits from where a program cannot even be loaded to where it has
        # all it needs: each run succeeds, or fails with one line and status
        # 1 (or the loader's own status 127), never by a signal.
        small_target = self.write("small_target", bytes(range(256)) * 1024)
        small_base = self.write("small_base", bytes(256 * 1024))
        made = run("patchmake", small_target, small_base, self.path("small.pat"))
        self.assertEqual(made.returncode, 0, made.stderr)
        runs = [["patchapply", "-q", small_base, self.path("small.pat"), self.path("out")],
                ["patchmake", small_target, small_base, self.path("new.pat")],
                ["patchlist", self.path("small.pat")]]
        outcomes = set()
        for command in runs:
            for limit in range(4 * MiB, 16 * MiB, 128 << 10):
                result = run(*command, stdout=subprocess.DEVNULL,
                             preexec_fn=limit_memory(limit))
                where = "%s under %d KiB" % (command[0], limit >> 10)
                if result.returncode < 0 and self.loader_dies(command, limit, result.returncode):
                    continue
                self.assertGreaterEqual(result.returncode, 0, where + ": " + repr(result.stderr))
                outcomes.add(result.returncode)
                if result.returncode == 127:
                    # The loader's own words: a library it cannot map, or
                    # memory it cannot have for itself once they are mapped
                    # (its thread-local storage among it).
                    self.assertRegex(result.stderr,
                                     rb"error while loading shared libraries|\Aout of memory\n\Z"
                                     rb"|\Acannot allocate TLS data structures for initial thread\n\Z",
                                     where)
                elif result.returncode != 0:
                    self.assertEqual(result.returncode, 1, where)
                    self.assertRegex(result.stderr.decode(), r"\A%s: [^\n]+\n\Z" % command[0],
                                     where)
                for name in ("out", "new.pat"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
        self.assertIn(0, outcomes, "no limit was high enough to run")


if __name__ == "__main__":
    unittest.main()
