"""patchmake end to end: exact patch bytes for known pairs, and failures."""
import os
import stat
import struct
import subprocess
import unittest

from e2e_support import (BLOCK, TempDirTest, files_equal, not_sanitized, patch_bytes, posix_only,
                         run)



def differing(base, positions):
    """A copy of base with the bytes at positions flipped."""
    target = bytearray(base)
    for p in positions:
        target[p] ^= 0xFF
    return bytes(target)


def table():
    """(name, target, base, expected records) for the known pairs."""
    zeros = bytes(1000)
    cases = []
    t = bytearray(100)
    t[37] = 0x0B
    cases.append(("one byte at 37", bytes(t), bytes(100), [(37, b"\x0b")]))
    cases.append(("empty target", b"", b"anything", []))
    cases.append(("identical", b"same bytes" * 50, b"same bytes" * 50, []))
    cases.append(("target a prefix of the base", b"abc", b"abcdef", []))
    t = differing(zeros, [3, 8])
    cases.append(("4 equal bytes inside a record", t, zeros, [(3, t[3:9])]))
    t = differing(zeros, [3, 9])
    cases.append(("5 equal bytes split", t, zeros, [(3, t[3:4]), (9, t[9:10])]))
    t = differing(zeros, range(256))
    cases.append(("256 in a row: length code 0", t, zeros, [(0, t[:256])]))
    t = differing(zeros, range(257))
    cases.append(("257 in a row", t, zeros, [(0, t[:256]), (256, t[256:257])]))
    t = differing(zeros, list(range(10, 263)) + [266, 267])
    cases.append(("three equal bytes past the window", t, zeros,
                  [(10, t[10:263]), (266, t[266:268])]))
    big = bytes(2 * BLOCK)
    t = differing(big, [BLOCK - 1, BLOCK])
    cases.append(("a block boundary splits records", t, big,
                  [(BLOCK - 1, t[BLOCK - 1:BLOCK]), (BLOCK, t[BLOCK:BLOCK + 1])]))
    t = bytes((i * 7 + 3) % 251 for i in range(2 * BLOCK + 5))
    cases.append(("empty base", t, b"",
                  [(o, t[o:o + 256]) for o in range(0, 2 * BLOCK, 256)] +
                  [(2 * BLOCK, t[2 * BLOCK:])]))
    t = bytes(BLOCK + 612)
    cases.append(("zero bytes behind the base's end are carried", t, bytes(BLOCK - 36),
                  [(BLOCK - 36, t[:36]), (BLOCK, t[:256]), (BLOCK + 256, t[:256]),
                   (BLOCK + 512, t[:100])]))
    cases.append(("base shorter than target", b"AAAA", b"AA", [(2, b"AA")]))
    t = differing(bytes(BLOCK), [BLOCK - 1])
    cases.append(("one whole block", t, bytes(BLOCK), [(BLOCK - 1, t[-1:])]))
    return cases


class KnownPatches(TempDirTest):
    def test_patch_bytes(self):
        for name, target, base, records in table():
            with self.subTest(name):
                t = self.write("target", target)
                b = self.write("base", base)
                p = self.path("patch")
                result = run("patchmake", t, b, p)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read("patch"), patch_bytes(len(target), records))

    @not_sanitized("8 GiB read")
    def test_offsets_beyond_4_gib(self):
        # Block 65536 starts at 2^32: offsets and the header carry into their
        # upper halves. Both files are sparse.
        length = (1 << 32) + 10
        t = self.sparse("target", length, [((1 << 32) + 3, b"\x5a")])
        b = self.sparse("base", 1 << 32)  # ends at 2^32: 10 more bytes to carry
        p = self.path("patch")
        result = run("patchmake", t, b, p)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = patch_bytes(length, [(1 << 32, b"\0\0\0\x5a\0\0\0\0\0\0")])
        self.assertEqual(self.read("patch"), expected)


class Failures(TempDirTest):
    def assert_failure(self, result, status, stderr_start):
        self.assertEqual(result.returncode, status)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(stderr_start), lines[0])
        return lines[0]

    def test_missing_operands(self):
        t = self.write("t", b"x")
        missing = ["TARGET BASE PATCH", "BASE PATCH", "PATCH"]
        for args in ([], [t], [t, t]):
            with self.subTest(args=len(args)):
                result = run("patchmake", *args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                reason = "missing operand%s: %s" % ("s" if len(args) < 2 else "",
                                                    missing[len(args)])
                self.assertEqual(result.stderr.decode(),
                                 "usage: patchmake TARGET BASE PATCH\npatchmake: %s\n"
                                 "Try 'patchmake --help'.\n" % reason)
        self.assertEqual(os.listdir(self.dir), ["t"])

    def test_missing_input_leaves_existing_patch_alone(self):
        t = self.write("t", b"x")
        p = self.write("p", b"old patch")
        for args in ((self.path("nope"), t, p), (t, self.path("nope"), p)):
            with self.subTest(args=args):
                line = self.assert_failure(run("patchmake", *args), 1, "patchmake: cannot open '")
                self.assertIn("nope': ", line)
                self.assertEqual(self.read("p"), b"old patch")

    def test_patch_named_as_an_input_is_refused(self):
        t = self.write("t", b"target" * 100)
        b = self.write("b", b"base" * 100)
        os.link(t, self.path("hard"))
        os.symlink(b, self.path("soft"))
        for patch in (t, b, self.path("hard"), self.path("soft")):
            with self.subTest(patch=patch):
                self.assert_failure(run("patchmake", t, b, patch), 1, "patchmake: '")
                self.assertEqual(self.read("t"), b"target" * 100)
                self.assertEqual(self.read("b"), b"base" * 100)

    @posix_only("/dev/full")
    def test_write_failure_keeps_the_device(self):
        t = self.write("t", b"abc" * 1000)
        b = self.write("b", b"abd" * 1000)
        line = self.assert_failure(run("patchmake", t, b, "/dev/full"), 1, "patchmake: cannot write '/dev/full': ")
        self.assertIn("No space left on device", line)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    @posix_only("a directory opened for reading")
    def test_read_failure_removes_the_patch(self):
        f = self.write("f", b"abc" * 1000)
        d = self.path("d")
        os.mkdir(d)
        for args in ((d, f), (f, d)):
            with self.subTest(args=args):
                p = self.path("p")
                line = self.assert_failure(run("patchmake", *args, p), 1, "patchmake: ")
                self.assertRegex(line, "cannot (read|determine the length of) '")
                self.assertFalse(os.path.exists(p))

    @posix_only("pipes")
    def test_pipe_input_has_no_length(self):
        b = self.write("b", b"base")
        p = self.path("p")
        result = run("patchmake", "/dev/stdin", b, p, input=b"piped target data")
        self.assert_failure(result, 1, "patchmake: '/dev/stdin' is a pipe or socket; a file "
                            "that can be positioned is needed")
        self.assertFalse(os.path.exists(p))

    @posix_only("/proc")
    def test_proc_files_are_measured_by_reading(self):
        # Their end cannot be asked for, but they can be positioned. One
        # that stays as it is: the mount table would change under tests
        # that mount images at the same time.
        p = self.path("p")
        result = run("patchmake", "/proc/version", "/dev/null", p)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(p, "rb") as f:
            self.assertGreater(struct.unpack("<Q", f.read(8))[0], 0)


if __name__ == "__main__":
    unittest.main()
