"""A patch made on one machine is applied and listed on another: the
programs under test (another CPU's, under qemu-user) against those of this
machine, PATCHTOOLS_HOST_BIN. The patch format is little-endian whatever the
CPU, so both make the same patch, list it alike and produce the same bytes
and CRC."""
import os
import random
import subprocess
import unittest
import zlib

from e2e_support import TempDirTest, files_equal, run

HOST_BIN = os.environ.get("PATCHTOOLS_HOST_BIN", "")


def run_host(name, *args):
    return subprocess.run([os.path.join(HOST_BIN, name)] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)


@unittest.skipUnless(HOST_BIN, "needs PATCHTOOLS_HOST_BIN, this machine's programs")
class AcrossMachines(TempDirTest):
    def test_made_on_one_applied_and_listed_on_the_other(self):
        rng = random.Random(5)
        base = bytearray(rng.getrandbits(8) for _ in range(200_000))
        # Edits across block boundaries and above 2^16, where the byte
        # order of offsets shows; one target longer, one shorter.
        target = bytearray(base)
        for p in (0, 65_530, 131_071, 150_000):
            target[p:p + 9] = bytes(rng.getrandbits(8) for _ in range(9))
        cases = [("longer", bytes(target) + b"appended tail"),
                 ("shorter", bytes(target[:140_000]))]
        self.write("base.bin", bytes(base))
        for name, data in cases:
            with self.subTest(name):
                self.write("target.bin", data)
                crc_line = b"\rDone. Result crc32=%08X   \n" % zlib.crc32(data)
                made = {"here": self.path("here.pat"), "there": self.path("there.pat")}
                self.assertEqual(run_host("patchmake", self.path("target.bin"),
                                          self.path("base.bin"), made["here"]).returncode, 0)
                self.assertEqual(run("patchmake", self.path("target.bin"),
                                     self.path("base.bin"), made["there"]).returncode, 0)
                self.assertEqual(self.read("here.pat"), self.read("there.pat"))
                # Each machine's patch listed and applied by the other.
                for patch, list_with, apply_with in (
                        (made["here"], run, run), (made["there"], run_host, run_host)):
                    listing_here = run_host("patchlist", patch)
                    listing = list_with("patchlist", patch)
                    self.assertEqual((listing.returncode, listing.stdout),
                                     (0, listing_here.stdout))
                    out = self.path("out.bin")
                    applied = apply_with("patchapply", self.path("base.bin"), patch, out)
                    self.assertEqual(applied.returncode, 0, applied.stderr)
                    self.assertTrue(applied.stdout.endswith(crc_line), applied.stdout)
                    self.assertTrue(files_equal(out, self.path("target.bin")))
                    os.remove(out)


if __name__ == "__main__":
    unittest.main()
