"""End-to-end tests of patchlist: exact listings of small hand-made patches,
damaged patches, a large patch from patchmake, and the failures."""
import errno
import os
import random
import re
import unittest

from e2e_support import TempDirTest, parse_patch, posix_only, record, run, u64




# 300 bytes; AA BB CC at 16; 7F at 255.
EXAMPLE = u64(300) + record(16, b"\xaa\xbb\xcc") + record(255, b"\x7f")
EXAMPLE_TEXT = (b"Target file len = 0000012C\n"
                b"00000010: AA BB CC \n"
                b"000000FF: 7F \n")


def cut_short(record_at, at):
    """patchapply's message for a patch that ends inside a record."""
    return ("damaged patch '{{name}}' at byte {}: the record is cut short by the end of the file "
            "at byte {}".format(record_at, at))


def header_cut(at):
    return ("damaged patch '{{name}}' at byte 0: the file ends at byte {}, inside the 8-byte "
            "header".format(at))


# name, patch bytes, exact stdout, message after the listing, which is
# patchapply's for the same patch (None: status 0).
CASES = [
    ("empty", b"",
     b"Target file len = 00000000\n",
     header_cut(0)),
    ("header only", u64(0x1234),
     b"Target file len = 00001234\n", None),
    ("two header bytes 0A 01", b"\x0a\x01",
     b"Target file len = 0000010A\n",
     header_cut(2)),
    ("header of 2^32 and more", u64(0x123456789ABCDEF0),
     b"Target file len = 123456789ABCDEF0\n", None),
    ("length code 0 is 256 bytes", u64(256) + record(0, bytes(range(256)), code=0),
     b"Target file len = 00000100\n00000000: "
     + b"".join(b"%02X " % b for b in range(256)) + b"\n", None),
    ("length code 255", u64(255) + record(0, bytes([0x5A]) * 255),
     b"Target file len = 000000FF\n00000000: " + b"5A " * 255 + b"\n", None),
    ("all-ones offset ends the listing before more records",
     u64(300) + record(16, b"\x01") + u64(2**64 - 1) + b"\x01\x02" + record(32, b"\x03"),
     b"Target file len = 0000012C\n00000010: 01 \n",
     "damaged patch '{name}' at byte 18: the record at offset 18446744073709551615 reaches "
     "beyond the target length 300"),
    ("all-ones offset as the last bytes", u64(300) + u64(2**64 - 1),
     b"Target file len = 0000012C\n",
     "damaged patch '{name}' at byte 8: the record at offset 18446744073709551615 reaches "
     "beyond the target length 300"),
    ("offsets of 2^32, falling, beyond the target: plainly not a patch",
     u64(16) + record(2**32, b"\x11") + record(5, b"\x22") + record(2**63, b"\x33"),
     b"Target file len = 00000010\n100000000: 11 \n00000005: 22 \n"
     b"8000000000000000: 33 \n",
     "'{name}' is not a patch: its first record (at byte 8) lies beyond the target length 16 "
     "that its header gives; was another file given in its place (BASE and PATCH swapped)?"),
    ("a record crossing the target's end",
     u64(300) + record(298, b"\x01\x02\x03"),
     b"Target file len = 0000012C\n0000012A: 01 02 03 \n",
     "damaged patch '{name}' at byte 8: the record at offset 298 (3 bytes) reaches beyond the "
     "target length 300"),
    ("records out of order, then cut short: the first fault",
     u64(300) + record(20, b"\x01\x02") + record(21, b"\x03") + u64(40),
     b"Target file len = 0000012C\n00000014: 01 02 \n00000015: 03 \n00000028: \n",
     "damaged patch '{name}' at byte 19: the record at offset 21 overlaps or comes before the "
     "record before it, which ends at offset 22"),
    ("cut after an offset", u64(300) + u64(16),
     b"Target file len = 0000012C\n00000010: \n",
     cut_short(8, 16)),
    ("cut after 1 of 3 data bytes", u64(300) + u64(16) + b"\x03\xaa",
     b"Target file len = 0000012C\n00000010: AA FFFFFFFF FFFFFFFF \n",
     cut_short(8, 18)),
    ("cut 3 bytes into an offset", u64(300) + b"\x01\x02\x03",
     b"Target file len = 0000012C\nFFFFFFFFFF030201: \n",
     cut_short(8, 11)),
    ("cut inside an offset of FF bytes", u64(300) + b"\xff\xff\xff",
     b"Target file len = 0000012C\n",
     cut_short(8, 11)),
]


class PatchListTest(TempDirTest):

    def list_patch(self, data, name="p.pat"):
        path = self.write(name, data)
        return path, run("patchlist", path)

    def test_example(self):
        _, result = self.list_patch(EXAMPLE)
        self.assertEqual(result.stdout, EXAMPLE_TEXT)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_edge_cases(self):
        for name, data, text, message in CASES:
            with self.subTest(name):
                path, result = self.list_patch(data)
                self.assertEqual(result.stdout, text)
                if message is None:
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.returncode, 0)
                else:
                    line = "patchlist: " + message.format(name=path) + "\n"
                    self.assertEqual(result.stderr.decode(), line)
                    self.assertEqual(result.returncode, 1)

    def test_patchapply_refuses_with_the_same_message(self):
        base = self.write("base.bin", bytes(300))
        for name, data, _, message in CASES:
            with self.subTest(name):
                path, listed = self.list_patch(data)
                checked = run("patchapply", "--check", base, path)
                if message is None:
                    # Taken; only a base too short for it may be refused.
                    self.assertNotRegex(checked.stderr, rb"damaged patch|not a patch")
                    continue
                self.assertEqual(checked.returncode, 1)
                self.assertEqual(checked.stderr.replace(b"patchapply: ", b"patchlist: ", 1),
                                 listed.stderr)

    def test_summary_gives_the_listings_verdict(self):
        for name, data, _, message in CASES:
            with self.subTest(name):
                path, listed = self.list_patch(data)
                summary = run("patchlist", "--summary", path)
                self.assertEqual((summary.returncode, summary.stderr),
                                 (listed.returncode, listed.stderr))
                verdict = "sound" if message is None else message.format(name=path)
                self.assertIn(b"Verdict:         %s\n" % verdict.encode(), summary.stdout)

    def test_summary_of_a_fault_where_the_reading_buffer_ends(self):
        # The summary reads 1 MiB at a time: a record at fault that begins
        # on either side of that boundary, or straddles it, is named alike.
        mib = 1 << 20
        for start in range(mib - 12, mib + 4):
            with self.subTest(start=start):
                count = (start - 8) // 265 - 1
                rest = start - 8 - count * 265  # two records, 265 to 529 bytes
                first = rest // 2
                patch = u64(1 << 40) + b"".join(
                    record(i * 256, bytes(range(256))) for i in range(count))
                patch += record(count * 256, b"\x07" * (first - 9))
                patch += record(count * 256 + 300, b"\x08" * (rest - first - 9))
                self.assertEqual(len(patch), start)
                patch += record(5, b"\x01\x02")  # before the record before it
                path, listed = self.list_patch(patch)
                summary = run("patchlist", "-s", path)
                self.assertEqual(listed.returncode, 1)
                self.assertEqual((summary.returncode, summary.stderr),
                                 (listed.returncode, listed.stderr))
                self.assertIn(b"at byte %d: " % start, summary.stderr)
                self.assertIn(b"Records:         %d\n" % (count + 2), summary.stdout)

    def test_every_cut_of_the_example(self):
        # A cut keeps the lines of the records it holds whole; a cut between
        # records is a sound patch, any other is reported where it ends.
        full = EXAMPLE_TEXT.split(b"\n")
        whole_lines = {8: 1, 20: 2, 30: 3}
        for length in range(len(EXAMPLE)):
            with self.subTest(length=length):
                _, result = self.list_patch(EXAMPLE[:length])
                kept = max(n for end, n in whole_lines.items() if end <= length) \
                    if length >= 8 else 0
                self.assertTrue(result.stdout.startswith(b"\n".join(full[:kept])))
                if length in whole_lines:
                    self.assertEqual(result.stdout, b"\n".join(full[:kept]) + b"\n")
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.returncode, 0)
                else:
                    self.assertRegex(result.stderr.decode(),
                                     r"^patchlist: damaged patch '.*' at byte \d+: the (file "
                                     r"ends|record is cut short by the end of the file) at "
                                     r"byte %d\b" % length)
                    self.assertEqual(result.returncode, 1)

    def test_lists_a_large_patch_from_patchmake(self):
        rng = random.Random(4)
        size = 4 * 2**20 + 1234
        base = bytearray(rng.randbytes(size))
        target = bytearray(base)
        # Dense stretches (records of 256, split at block ends) and sparse
        # single-byte changes, then bytes beyond the base's end.
        for start in range(1000, size, 300000):
            for p in range(start, min(start + 200000, size)):
                target[p] ^= 0x5A
        for _ in range(3000):
            p = rng.randrange(size)
            target[p] ^= 0xFF
        target += rng.randbytes(5000)
        self.write("base.bin", bytes(base))
        self.write("target.bin", bytes(target))
        made = run("patchmake", self.path("target.bin"), self.path("base.bin"),
                   self.path("big.pat"))
        self.assertEqual(made.returncode, 0, made.stderr)
        patch = self.read("big.pat")
        self.assertGreater(len(patch), 2 << 20)  # records straddle read blocks

        result = run("patchlist", self.path("big.pat"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.split(b"\n")
        self.assertEqual(lines.pop(), b"")
        self.assertEqual(lines[0], b"Target file len = %08X" % len(target))
        _, records = parse_patch(patch)
        self.assertEqual(len(lines) - 1, len(records))
        for line, (offset, data) in zip(lines[1:], records):
            self.assertEqual(line, b"%08X: " % offset + b"".join(b"%02X " % b for b in data))

    def test_missing_operand(self):
        result = run("patchlist")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"usage: patchlist PATCH\npatchlist: missing operand: PATCH\n"
                         b"Try 'patchlist --help'.\n")

    def test_missing_patch(self):
        path = self.path("absent.pat")
        result = run("patchlist", path)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr.decode(),
                         r"^patchlist: cannot open '%s': .+\n\Z" % re.escape(path))

    @posix_only("a directory opens for reading and its reads fail")
    def test_failing_read(self):
        result = run("patchlist", self.dir)
        self.assertEqual(result.returncode, 1)
        # Nothing could be read: the listing is that of an empty patch.
        self.assertEqual(result.stdout, b"Target file len = 00000000\n")
        self.assertEqual(result.stderr.decode(),
                         "patchlist: cannot read '%s': %s\n"
                         % (self.dir, os.strerror(errno.EISDIR)))

    @posix_only("/dev/full")
    def test_failing_write(self):
        path = self.write("p.pat", EXAMPLE)
        with open("/dev/full", "wb") as full:
            result = run("patchlist", path, stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         b"patchlist: cannot write the listing to standard output\n")


if __name__ == "__main__":
    unittest.main()
