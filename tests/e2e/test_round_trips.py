"""Property round trips: a few hundred random base/target pairs, each made
into a patch, listed, and applied in both modes. The target comes back byte
for byte, the printed CRC is zlib's, and the listing shows exactly the
records of the patch."""
import os
import random
import shutil
import unittest
import zlib

from e2e_support import BLOCK, EMULATED, RESULT, SANITIZED, TempDirTest, parse_patch, run

# A sanitized program takes some 40 ms to start, one under qemu-user or
# 64-bit Wine 150 ms or more: fewer pairs there.
PAIRS = 100 if SANITIZED else 30 if EMULATED else 300


def random_length(rng):
    kind = rng.randrange(10)
    if kind == 0:
        return rng.choice([0, 1, 2, 255, 256, 257])
    if kind <= 4:
        return rng.randrange(1, 2000)
    if kind <= 6:  # close to a block boundary
        return max(0, rng.randrange(1, 4) * BLOCK + rng.randrange(-300, 300))
    return rng.randrange(3 * BLOCK + 300)


def random_base(rng, length):
    if rng.randrange(3) == 0:  # low entropy: edits often restore equal bytes
        return bytes([rng.randrange(3)]) * length
    return rng.randbytes(length)


def scattered(rng, data):
    out = bytearray(data)
    for _ in range(rng.randrange(1, 60)) if out else ():
        out[rng.randrange(len(out))] ^= rng.randrange(1, 256)
    return bytes(out)


def bursts(rng, data):
    out = bytearray(data)
    for _ in range(rng.randrange(1, 6)) if out else ():
        start = rng.randrange(len(out))
        end = min(len(out), start + rng.randrange(1, 1200))
        out[start:end] = rng.randbytes(end - start)
    return bytes(out)


def gaps(rng, data):
    """Differing bytes 1 to 6 apart: the records' equal-byte rule."""
    out = bytearray(data)
    if out:
        p = rng.randrange(len(out))
        for _ in range(rng.randrange(1, 120)):
            if p >= len(out):
                break
            out[p] ^= 0xFF
            p += rng.randrange(1, 7)
    return bytes(out)


def appended(rng, data):
    return data + rng.randbytes(rng.randrange(1, 2 * BLOCK))


def truncated(rng, data):
    return data[:rng.randrange(len(data) + 1)]


EDITS = [scattered, bursts, gaps, appended, truncated]


def random_pair(rng):
    base = random_base(rng, random_length(rng))
    if rng.randrange(12) == 0:
        return rng.randbytes(random_length(rng)), base  # unrelated files
    target = base
    for edit in rng.sample(EDITS, rng.randrange(1, 4)):
        target = edit(rng, target)
    return target, base


def listing(length, records):
    text = b"Target file len = %08X\n" % length
    for offset, data in records:
        text += b"%08X: " % offset + data.hex(" ").upper().encode() + b" \n"
    return text


class RoundTrips(TempDirTest):
    def test_random_pairs(self):
        seed = int(os.environ.get("ROUND_TRIP_SEED", "20261216"))
        rng = random.Random(seed)
        for number in range(PAIRS):
            target, base = random_pair(rng)
            with self.subTest(seed=seed, pair=number, target=len(target), base=len(base)):
                self.round_trip(target, base)

    def round_trip(self, target, base):
        t = self.write("target", target)
        b = self.write("base", base)
        p = self.path("patch")
        made = run("patchmake", t, b, p)
        self.assertEqual((made.returncode, made.stdout, made.stderr), (0, b"", b""))
        patch = self.read("patch")
        length, records = parse_patch(patch)
        self.assertEqual(length, len(target))
        end = 0
        for offset, data in records:
            self.assertGreaterEqual(offset, end)  # increasing, no overlap
            end = offset + len(data)
            self.assertLessEqual(end, len(target))
            self.assertEqual((end - 1) // BLOCK, offset // BLOCK)

        listed = run("patchlist", p)
        self.assertEqual((listed.returncode, listed.stderr), (0, b""))
        self.assertEqual(listed.stdout, listing(length, records))

        out = self.path("out")
        separate = run("patchapply", b, p, out)
        self.assertEqual((separate.returncode, separate.stderr), (0, b""))
        self.assertEqual(self.read("out"), target)
        in_place_base = self.path("in-place")
        shutil.copyfile(b, in_place_base)
        in_place = run("patchapply", in_place_base, p)
        self.assertEqual((in_place.returncode, in_place.stderr), (0, b""))
        self.assertEqual(self.read("in-place"), target)
        self.assertEqual(self.read("base"), base)

        if len(patch) == 8:  # a header alone: no record loop, no lines
            self.assertEqual((separate.stdout, in_place.stdout), (b"", b""))
            return
        crc = b"%08X" % zlib.crc32(target)
        for result in (separate, in_place):
            found = RESULT.search(result.stdout)
            self.assertIsNotNone(found, result.stdout[-80:])
            self.assertEqual(found.group(1), crc)


if __name__ == "__main__":
    unittest.main()
