"""Patches of many small records: round trips in both modes against the
target's bytes and zlib's CRC, a few system calls per chunk of the base rather
than per record, and in place no write outside the records' spans beyond the
joining of spans with small gaps."""
import os
import random
import re
import shutil
import subprocess
import unittest
import zlib

from e2e_support import (EMULATED, KiB, MiB, RESULT, RUNNER, SANITIZED, TempDirTest,
                         patch_bytes, posix_only, program, record, run)

CHUNK = MiB  # the base is read and the result written a chunk at a time
JOIN_GAP = 4 * KiB  # in place, changed spans this close are written as one


def every(step, size, length, start=0):
    """Records of `length` bytes at every `step`-th byte from `start`."""
    return [(offset, length) for offset in range(start, size - length + 1, step)]


def widening_gaps(size):
    """Records of 1 to 256 bytes with gaps from 1 byte to several chunks."""
    gaps = [1, 2, 3, 255, 256, 257, JOIN_GAP - 1, JOIN_GAP, JOIN_GAP + 1, 64 * KiB,
            CHUNK - 7, CHUNK, 2 * CHUNK + 5]
    spans, at = [], 0
    for i, gap in enumerate(gaps * 2):
        length = (1, 8, 256, 100)[i % 4]
        if at + length > size:
            break
        spans.append((at, length))
        at += length + gap
    return spans


def across_chunks(size):
    """Records that start in one chunk and end in the next, and records that
    end or start exactly at a chunk's edge."""
    spans = []
    for edge in range(CHUNK, size, CHUNK):
        spans += [(edge - 300, 256), (edge - 5, 10), (edge + 5, 3), (edge + CHUNK // 2, 1)]
    return sorted(span for span in spans if span[0] + span[1] <= size)


class Records(TempDirTest):
    def make(self, base_size, spans, target_size=None, seed=0):
        """base, patch and target for records at `spans` (offset, length)."""
        rng = random.Random(seed)
        base = rng.randbytes(base_size)
        target_size = base_size if target_size is None else target_size
        target = bytearray(base[:target_size].ljust(target_size, b"\0"))
        records = []
        for offset, length in spans:
            data = rng.randbytes(length)
            target[offset:offset + length] = data
            records.append((offset, data))
        self.write("base.bin", base)
        self.write("upd.pat", patch_bytes(target_size, records))
        return base, bytes(target), records

    def assert_applies(self, target):
        """Both modes give the target and print zlib's CRC-32 of it."""
        expected = b"%08X" % zlib.crc32(target)
        out = self.path("out.bin")
        result = run("patchapply", self.path("base.bin"), self.path("upd.pat"), out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(RESULT.search(result.stdout).group(1), expected)
        self.assertTrue(self.read("out.bin") == target, "into OUTPUT: not the target")
        copy = self.path("copy.bin")
        shutil.copyfile(self.path("base.bin"), copy)
        result = run("patchapply", copy, self.path("upd.pat"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(RESULT.search(result.stdout).group(1), expected)
        self.assertTrue(self.read("copy.bin") == target, "in place: not the target")


class ManyRecords(Records):
    def test_shapes(self):
        size = 3 * CHUNK + 12345
        shapes = [
            ("every byte", 96 * KiB, every(1, 96 * KiB, 1)),
            ("every other byte", 160 * KiB, every(2, 160 * KiB, 1)),
            ("8 bytes in every 64", size, every(64, size, 8, start=3)),
            ("8 bytes in every 4096", size, every(4096, size, 8, start=4000)),
            ("256 bytes with gaps of 1", 2 * CHUNK + 99, every(257, 2 * CHUNK + 99, 256)),
            ("gaps from 1 byte to several chunks", 6 * CHUNK, widening_gaps(6 * CHUNK)),
            ("records across chunk edges", size, across_chunks(size)),
            ("first and last byte", size, [(0, 1), (size - 1, 1)]),
            ("the whole base", 3 * 256, every(256, 3 * 256, 256)),
        ]
        for name, base_size, spans in shapes:
            with self.subTest(name):
                _, target, _ = self.make(base_size, spans)
                self.assert_applies(target)

    def test_target_and_base_of_other_lengths(self):
        size = 2 * CHUNK + 100
        cases = [
            # The records behind the base's end make the target's tail.
            ("base shorter", size, size + CHUNK + 256,
             every(64, size, 8) + every(256, size + CHUNK + 256, 256, start=size)),
            ("base longer", size + CHUNK + 3, size, every(4096, size, 8)),
        ]
        for name, base_size, target_size, spans in cases:
            with self.subTest(name):
                _, target, _ = self.make(base_size, spans, target_size)
                self.assert_applies(target)

    def test_records_out_of_order_are_refused_as_before(self):
        size = 2 * CHUNK
        base, _, records = self.make(size, every(4096, size, 8))
        records[300], records[301] = records[301], records[300]
        patch = patch_bytes(size, records)
        self.write("upd.pat", patch)
        at = 8 + 301 * (9 + 8)
        for operands in ([self.path("out.bin")], []):
            with self.subTest(operands=operands):
                result = run("patchapply", self.path("base.bin"), self.path("upd.pat"),
                             *operands)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertRegex(result.stderr.decode(),
                                 r"\Apatchapply: damaged patch '.*' at byte %d: the record at "
                                 r"offset \d+ overlaps or comes before" % at)
                self.assertEqual(self.read("base.bin"), base)
                self.assertFalse(os.path.exists(self.path("out.bin")))


def strace_available():
    if RUNNER or SANITIZED or EMULATED or shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True)
    return probe.returncode == 0


SYSCALL = re.compile(r"^(\w+)\((\d+|AT_FDCWD)(?:, (.*))?\) += (-?\d+)")


@posix_only("strace")
@unittest.skipUnless(strace_available(), "needs strace, on the program itself")
class SystemCalls(Records):
    def traced(self, *operands):
        """Runs patchapply under strace; its calls on files of the test's
        folder as (file name, opened for writing, call, result), in order."""
        log = self.path("strace.log")
        result = subprocess.run(
            ["strace", "-o", log, "-e",
             "trace=openat,close,read,write,lseek,_llseek,pread64,pwrite64",
             "-e", "signal=none", "-s", "0", program("patchapply"), "-q", *operands],
            capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        files, calls = {}, []
        with open(log) as f:
            for line in f:
                m = SYSCALL.match(line)
                if not m:
                    continue
                name, fd, rest, value = m.group(1), m.group(2), m.group(3) or "", int(m.group(4))
                if name == "openat":
                    path = rest.split('"')[1]
                    if value >= 0 and "O_PATH" not in rest and path.startswith(self.dir):
                        files[value] = (os.path.basename(path), "O_RDWR" in rest or "O_WRONLY" in rest)
                elif name == "close":
                    files.pop(int(fd), None)
                elif int(fd) in files:
                    if name == "_llseek":  # 32-bit x86: the position in brackets
                        name, value = "lseek", int(rest.split("[")[1].split("]")[0])
                    calls.append(files[int(fd)] + (name, value))
        return calls

    def bytes_read(self, calls, file_name):
        return sum(c[3] for c in calls if c[0] == file_name and c[2] == "read")

    def count(self, calls, file_name, writable, call):
        return sum(1 for c in calls if c[:3] == (file_name, writable, call))

    def test_calls_per_chunk_not_per_record(self):
        # 8 bytes in every 4 KiB page: 1024 records in 4 MiB, 4 chunks.
        size = 4 * CHUNK
        _, target, _ = self.make(size, every(4096, size, 8, start=100))
        chunks = size // CHUNK
        calls = self.traced(self.path("base.bin"), self.path("upd.pat"), self.path("out.bin"))
        self.assertEqual(self.read("out.bin"), target)
        output = [c for c in calls if c[1] and c[2] == "write"]
        self.assertLessEqual(self.count(calls, "base.bin", False, "read"), chunks + 1)
        self.assertLessEqual(self.count(calls, "base.bin", False, "lseek"), 6)
        self.assertLessEqual(len(output), chunks)
        # The patch is read once.
        self.assertEqual(self.bytes_read(calls, "upd.pat"), os.path.getsize(self.path("upd.pat")))

        shutil.copyfile(self.path("base.bin"), self.path("copy.bin"))
        calls = self.traced(self.path("copy.bin"), self.path("upd.pat"))
        self.assertEqual(self.read("copy.bin"), target)
        self.assertLessEqual(self.count(calls, "copy.bin", False, "read"), chunks + 1)
        # Records 4088 bytes apart are joined: a write per chunk.
        self.assertLessEqual(self.count(calls, "copy.bin", True, "write"), chunks)
        self.assertLessEqual(self.count(calls, "copy.bin", True, "lseek"), chunks + 2)
        self.assertEqual(self.bytes_read(calls, "upd.pat"), os.path.getsize(self.path("upd.pat")))

    def written_spans(self, calls):
        """(start, end) of every write on the base's writable handle,
        positions followed through its seeks and writes."""
        position, spans = 0, []
        for file_name, writable, name, result in calls:
            if file_name != "base.bin" or not writable or result < 0:
                continue
            if name == "lseek":
                position = result
            elif name == "write":
                spans.append((position, position + result))
                position += result
            elif name.startswith("p"):
                self.fail("unexpected %s" % name)
        return spans

    def test_in_place_writes_only_the_records_spans(self):
        size = 3 * CHUNK + 777
        spans = sorted(set(widening_gaps(3 * CHUNK) + across_chunks(size)
                           + [(size - 1, 1)]))
        # Overlapping spans from the two shapes would be refused: keep them apart.
        kept, end = [], 0
        for offset, length in spans:
            if offset >= end:
                kept.append((offset, length))
                end = offset + length
        _, target, records = self.make(size, kept)
        calls = self.traced(self.path("base.bin"), self.path("upd.pat"))
        self.assertEqual(self.read("base.bin"), target)
        written = self.written_spans(calls)
        # May be written: each record, and each gap of at most JOIN_GAP
        # between two records.
        allowed = []
        for offset, data in records:
            if allowed and offset - allowed[-1][1] <= JOIN_GAP:
                allowed[-1] = (allowed[-1][0], offset + len(data))
            else:
                allowed.append((offset, offset + len(data)))
        for start, end in written:
            self.assertTrue(any(a <= start and end <= b for a, b in allowed),
                            "wrote bytes %d to %d, outside the records' spans" % (start, end))
        covered = sum(end - start for start, end in written)
        self.assertGreaterEqual(covered, sum(len(data) for _, data in records))


if __name__ == "__main__":
    unittest.main()
