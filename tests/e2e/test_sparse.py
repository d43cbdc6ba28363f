"""Sparse files: round trips through patchmake and patchapply on files whose
holes (ranges the file system keeps no data for) lie at the start, in the
middle and at the end, with records in holes, across a hole's edge and in
data; in place, into OUTPUT, with --check and with --expect-crc.

The bytes are compared with cmp and the result line's CRC with zlib's. Off
Wine, the space the files take (st_blocks) is checked too: a new OUTPUT
takes space for no 4 KiB block of zeros, and a base patched in place grows
only by the blocks its records write. Under Wine only the bytes and the CRC
are checked: what Wine reports about a file's ranges is its own business.

The files are tens to hundreds of MiB long but hold little data, so they
cost neither disk space nor time. The module is skipped where the file
system of the temporary folder keeps no holes."""
import os
import random
import re
import subprocess
import tempfile
import unittest

from e2e_support import (RESULT, UNDER_WINE, KiB, MiB, TempDirTest, crc32_of_file, files_equal,
                         parse_patch, posix_only, run)

FS_BLOCK = 4 * KiB
# ext4 keeps the first four extents of a file in its inode; a file cut into
# more pieces gets an extent-tree block, which st_blocks counts, though no
# data is in it. One such block is allowed on top of the data blocks.
EXTENT_TREE_SLACK = FS_BLOCK
LAST_LINE = re.compile(rb"\r(Done|Checked)\. Result crc32=([0-9A-F]{8})   \n\Z")


def setUpModule():
    """Skips the module where the temporary folder's file system makes a
    truncated file all data: there is no hole to test."""
    if not hasattr(os, "SEEK_HOLE"):
        raise unittest.SkipTest("this Python has no SEEK_HOLE")
    with tempfile.TemporaryFile() as f:
        f.truncate(MiB)
        f.seek(MiB - 1)
        f.write(b"x")
        f.flush()
        try:
            first_hole = os.lseek(f.fileno(), 0, os.SEEK_HOLE)
        except OSError as e:
            raise unittest.SkipTest("the temporary folder's file system reports no holes: %s" % e)
    if first_hole >= MiB:
        raise unittest.SkipTest("the temporary folder's file system keeps no holes")


def allocated_bytes(path):
    return os.stat(path).st_blocks * 512


def blocks_touched(records):
    """The 4 KiB blocks that the records write in."""
    blocks = set()
    for offset, data in records:
        blocks.update(range(offset // FS_BLOCK, (offset + len(data) - 1) // FS_BLOCK + 1))
    return len(blocks) * FS_BLOCK


def nonzero_blocks(path):
    """The bytes of the file's 4 KiB blocks that hold anything but zeros."""
    count = 0
    zero_chunk = bytes(MiB)
    with open(path, "rb") as f:
        while True:
            chunk = f.read(MiB)
            if not chunk:
                return count * FS_BLOCK
            if chunk == zero_chunk[:len(chunk)]:
                continue
            for p in range(0, len(chunk), FS_BLOCK):
                if chunk[p:p + FS_BLOCK].count(0) != len(chunk[p:p + FS_BLOCK]):
                    count += 1


def differing_positions(target, base):
    """The positions where the target's bytes differ from the base's, and
    those behind the base's end."""
    positions = []
    with open(target, "rb") as t, open(base, "rb") as b:
        at = 0
        while True:
            target_chunk = t.read(MiB)
            if not target_chunk:
                return positions
            base_chunk = b.read(MiB)
            if target_chunk != base_chunk:
                for i, byte in enumerate(target_chunk):
                    if i >= len(base_chunk) or byte != base_chunk[i]:
                        positions.append(at + i)
            at += len(target_chunk)


def cases():
    """(name, (base length, base writes), (target length, target writes)):
    each file is made with truncate, then the writes (position, bytes)."""
    rng = random.Random(20261217)
    a = rng.randbytes(300 * KiB)  # 300 KiB: ends on a 4 KiB boundary
    b = rng.randbytes(200 * KiB)
    c = rng.randbytes(MiB)
    islands = [(i * 70_000, rng.randbytes(3000)) for i in range(300)]
    zeros = bytes(512 * KiB)
    return [
        ("hole at the start: records in it and in the data",
         (16 * MiB, [(12 * MiB, a)]),
         (16 * MiB, [(12 * MiB, a), (MiB + 5, b"in the hole"), (12 * MiB + 1000, b"data edit")])),
        ("hole in the middle: a record across each of its edges",
         (64 * MiB, [(0, a), (40 * MiB, b)]),
         (64 * MiB, [(0, a), (40 * MiB, b), (len(a) - 3, b"across the data's end"),
                     (40 * MiB - 5, b"into the data"), (20 * MiB + 77, b"middle"),
                     (500, b"head")])),
        ("hole at the end: a record in its last bytes",
         (128 * MiB, [(0, a)]),
         (128 * MiB, [(0, a), (5000, b"x"), (128 * MiB - 6, b"ending")])),
        ("target longer: its tail partly data, partly zeros",
         (8 * MiB, [(0, a)]),
         (8 * MiB + 256 * KiB, [(0, a), (7 * MiB, b"in the base's hole"),
                                (8 * MiB + 100 * KiB, b"tail data")])),
        ("target shorter: the base's data behind its end dropped",
         (300 * MiB, [(0, a), (150 * MiB, b), (300 * MiB - len(c), c)]),
         (100 * MiB + 12345, [(0, a), (50 * MiB, b"new"), (100 * MiB + 12341, b"tail")])),
        ("holes on both sides, a few bytes differ",
         (256 * MiB, [(MiB, b"x")]),
         (256 * MiB, [(MiB, b"y"), (200 * MiB, b"z"), (256 * MiB - 1, b"!")])),
        ("the base's data a hole in the target",
         (8 * MiB, [(0, a), (4 * MiB, b)]),
         (8 * MiB, [(0, a), (4 * MiB + 70 * KiB, b"kept")])),
        ("written zeros in the base, a hole in the target",
         (16 * MiB, [(0, a), (2 * MiB, bytes(MiB))]),
         (16 * MiB, [(0, a), (2 * MiB + 1000, b"only here")])),
        ("a hole in the base, written zeros in the target",
         (16 * MiB, [(0, a)]),
         (16 * MiB, [(0, a), (2 * MiB, bytes(MiB)), (2 * MiB + 1000, b"only here")])),
        ("more data ranges than one query returns",
         (32 * MiB, islands),
         (32 * MiB, islands + [(p + 1500, b"edit") for p, _ in islands[::7]])),
        ("a run of zeros written in the target's data",
         (4 * MiB, [(0, c)]),
         (4 * MiB, [(0, c), (256 * KiB, zeros)])),
        ("a run of zeros in the base's data, copied",
         (4 * MiB, [(0, c), (256 * KiB, zeros)]),
         (4 * MiB, [(0, c), (256 * KiB, zeros), (900 * KiB, b"edit")])),
    ]


class SparseRoundTrips(TempDirTest):
    def make_pair(self, base_layout, target_layout):
        target = self.sparse("target.bin", *target_layout)
        self.sparse("base.orig", *base_layout)
        patch = self.path("upd.pat")
        made = run("patchmake", target, self.path("base.orig"), patch)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        return target, patch

    def assert_same_patch_from_a_pipe(self, target, base, patch):
        """The patch is the one made with the base read through a pipe,
        which has no holes to pass over."""
        piped = self.path("piped.pat")
        with subprocess.Popen(["cat", base], stdout=subprocess.PIPE) as cat:
            made = run("patchmake", target, "-", piped, stdin=cat.stdout)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        self.assertTrue(files_equal(patch, piped), "the holes changed the patch")

    def fresh_base(self, base_layout):
        return self.sparse("base.bin", *base_layout)

    def assert_patch_fits_the_differences(self, target, base, patch):
        """A record begins and ends on a differing byte, and every differing
        byte is in a record: no record comes from a hole read wrongly."""
        with open(patch, "rb") as f:
            length, records = parse_patch(f.read())
        self.assertEqual(length, os.path.getsize(target))
        differing = differing_positions(target, base)
        covered = []
        differing_set = set(differing)
        for offset, data in records:
            self.assertIn(offset, differing_set, "a record starts on an equal byte")
            self.assertIn(offset + len(data) - 1, differing_set, "a record ends on an equal byte")
            covered.extend(range(offset, offset + len(data)))
        self.assertTrue(differing_set.issubset(covered), "a differing byte has no record")
        return records

    def assert_result(self, result, target, word=b"Done"):
        """A run that succeeded and printed the target's CRC last."""
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        last = LAST_LINE.search(result.stdout)
        self.assertIsNotNone(last, result.stdout)
        self.assertEqual(last.group(1), word)
        self.assertEqual(int(last.group(2), 16), crc32_of_file(target))

    def test_round_trips(self):
        for name, base_layout, target_layout in cases():
            with self.subTest(name):
                target, patch = self.make_pair(base_layout, target_layout)
                original = self.path("base.orig")
                self.assert_same_patch_from_a_pipe(target, original, patch)
                records = self.assert_patch_fits_the_differences(target, original, patch)
                touched = blocks_touched(records)
                base_space = allocated_bytes(original)

                # Into OUTPUT: the base stays as it was, the output takes
                # space for the target's data blocks only.
                base = self.fresh_base(base_layout)
                output = self.path("out.bin")
                self.assert_result(run("patchapply", base, patch, output), target)
                self.assertTrue(files_equal(output, target))
                self.assertTrue(files_equal(base, original))
                if not UNDER_WINE:
                    self.assertEqual(allocated_bytes(base), base_space)
                    self.assertLessEqual(allocated_bytes(output),
                                         base_space + touched + EXTENT_TREE_SLACK)
                    self.assertLessEqual(allocated_bytes(output),
                                         nonzero_blocks(target) + EXTENT_TREE_SLACK)
                os.remove(output)

                # --check, with and without OUTPUT: nothing written.
                for operands in ([base, patch], [base, patch, output]):
                    self.assert_result(run("patchapply", "--check", *operands), target,
                                       word=b"Checked")
                    self.assertFalse(os.path.exists(output))
                    self.assertTrue(files_equal(base, original))
                    if not UNDER_WINE:
                        self.assertEqual(allocated_bytes(base), base_space)

                # In place, with the right CRC expected (a read-only pass,
                # then the writes) and without.
                for options in ([], ["--expect-crc=%08X" % crc32_of_file(target)]):
                    base = self.fresh_base(base_layout)
                    self.assert_result(run("patchapply", *options, base, patch), target)
                    self.assertTrue(files_equal(base, target))
                    if not UNDER_WINE:
                        self.assertLessEqual(allocated_bytes(base),
                                             base_space + touched + EXTENT_TREE_SLACK)

    def test_wrong_expected_crc_leaves_a_sparse_base_as_it_was(self):
        _, base_layout, target_layout = next(case for case in cases() if "middle" in case[0])
        target, patch = self.make_pair(base_layout, target_layout)
        wrong = "%08X" % (crc32_of_file(target) ^ 1)
        for operands in (["out.bin"], []):
            with self.subTest(operands=operands):
                base = self.fresh_base(base_layout)
                space = allocated_bytes(base)
                result = run("patchapply", "-e", wrong, base, patch,
                             *[self.path(o) for o in operands])
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"not the expected " + wrong.encode(), result.stderr)
                self.assertFalse(os.path.exists(self.path("out.bin")))
                self.assertTrue(files_equal(base, self.path("base.orig")))
                if not UNDER_WINE:
                    self.assertEqual(allocated_bytes(base), space)

    @posix_only("symbolic links")
    def test_sparse_base_through_a_link(self):
        # The holes are those of the file the link reaches: in place, and as
        # BASE of a new OUTPUT reached through a link too.
        _, base_layout, target_layout = next(case for case in cases() if "middle" in case[0])
        target, patch = self.make_pair(base_layout, target_layout)
        base = self.fresh_base(base_layout)
        space = allocated_bytes(base)
        os.symlink("base.bin", self.path("base.link"))
        os.symlink("out.bin", self.path("out.link"))
        self.assert_result(run("patchapply", self.path("base.orig"), patch,
                               self.path("out.link")), target)
        self.assertTrue(os.path.islink(self.path("out.link")))
        self.assertTrue(files_equal(self.path("out.bin"), target))
        self.assert_result(run("patchapply", self.path("base.link"), patch), target)
        self.assertTrue(os.path.islink(self.path("base.link")))
        self.assertTrue(files_equal(base, target))
        if not UNDER_WINE:
            with open(patch, "rb") as f:
                _, records = parse_patch(f.read())
            self.assertLessEqual(allocated_bytes(base),
                                 space + blocks_touched(records) + EXTENT_TREE_SLACK)
            self.assertLessEqual(allocated_bytes(self.path("out.bin")),
                                 nonzero_blocks(target) + EXTENT_TREE_SLACK)


@posix_only("/dev/null, loop devices")
class DeviceOutputs(TempDirTest):
    """A device as OUTPUT has no holes to leave: every byte is written, the
    zeros of the base's holes included."""

    BASE = (8 * MiB, [(MiB, b"base data" * 100)])
    TARGET = (6 * MiB, [(MiB, b"base data" * 100), (3 * MiB, b"new"), (100, b"head")])

    def make_pair(self):
        target = self.sparse("target.bin", *self.TARGET)
        base = self.sparse("base.bin", *self.BASE)
        patch = self.path("upd.pat")
        made = run("patchmake", target, base, patch)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        return target, base, patch

    def test_dev_null(self):
        target, base, patch = self.make_pair()
        result = run("patchapply", base, patch, "/dev/null")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(int(RESULT.search(result.stdout).group(1), 16), crc32_of_file(target))

    def test_loop_device_filled_with_ones(self):
        # Left unwritten, the target's zeros would read as the device's 0xFF.
        disk = b"\xff" * (8 * MiB)
        image = self.write("disk.img", disk)
        made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot make a loop device here: %s" % made.stderr.decode().strip())
        device = made.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        target, base, patch = self.make_pair()
        result = run("patchapply", base, patch, device)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(int(RESULT.search(result.stdout).group(1), 16), crc32_of_file(target))
        length = os.path.getsize(target)
        with open(device, "rb") as f:
            now = f.read()
        with open(target, "rb") as f:
            self.assertEqual(now[:length], f.read())
        self.assertEqual(now[length:], disk[length:])


if __name__ == "__main__":
    unittest.main()
