"""patchapply end to end: round trips with patchmake in both modes, the
console output, every refusal, and failures part-way through."""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from e2e_support import (RUNNER, GiB, TempDirTest, crc32_of_file, descriptor_position,
                         files_equal, limit_file_size, not_emulated, not_sanitized, posix_only,
                         program, record, run, u64)

PROGRESS = re.compile(r"Patching file\.\.\. (\d+)% done\.\Z")
RESULT_TEXT = re.compile(r"Done\. Result crc32=([0-9A-F]{8})   \n\Z")
MIN_USEFUL_PATCH_SIZE = 18


def run_held_at(args, path, position, seconds):
    """Runs patchapply with `args`, holds it stopped for `seconds` once it
    has read `path` up to `position`, and returns its stdout and stderr:
    a run that a fast machine ends in a tenth of a second then lasts
    longer than the progress line's pace, wherever it runs."""
    process = subprocess.Popen([program("patchapply")] + [str(a) for a in args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    held = False
    while not held and process.poll() is None:
        process.send_signal(signal.SIGSTOP)
        reached = descriptor_position(process.pid, path, os.O_RDONLY)
        if reached is not None and reached >= position:
            time.sleep(seconds)
            held = True
        process.send_signal(signal.SIGCONT)
        if not held:
            time.sleep(0.0005)
    stdout, stderr = process.communicate()
    return process.returncode, stdout, stderr, held


def random_bytes(rng, count):
    return bytes(rng.getrandbits(8) for _ in range(count))


def edited(data, rng, positions, width=7):
    out = bytearray(data)
    for p in positions:
        for i in range(p, min(p + width, len(out))):
            out[i] ^= 1 + rng.randrange(255)
    return bytes(out)


def pairs():
    """(name, target, base): the kinds of change a patch has to carry."""
    rng = random.Random(20261216)
    base = random_bytes(rng, 200_000)
    return [
        ("random", random_bytes(rng, 150_000), random_bytes(rng, 180_000)),
        ("growing", edited(base, rng, [10, 99_000]) + random_bytes(rng, 70_000), base),
        ("shrinking", edited(base[:120_000], rng, [5_000, 119_990]), base),
        ("empty target", b"", base),
        ("empty base", random_bytes(rng, 1_000), b""),
        ("both empty", b"", b""),
        ("identical", base, base),
        ("edits across 65536", edited(base, rng, [65_530, 131_070], width=12), base),
        ("base longer, unchanged prefix", base[:150_000], base),
        ("base longer, edited", edited(base[:150_000], rng, [0, 149_999]), base),
        ("every block edited at its edges",
         edited(base, rng, [65_535, 65_536, 131_071, 131_072, 199_999], width=1), base),
        ("long run", base[:1000] + bytes(b ^ 0x5A for b in base[1000:1600]) + base[1600:], base),
    ]


class ApplyTest(TempDirTest):
    def make_patch(self, target, base, name="upd.pat"):
        patch = self.path(name)
        result = run("patchmake", target, base, patch)
        self.assertEqual(result.returncode, 0, result.stderr)
        return patch

    def check_console(self, stdout, target_path, patch_path):
        """The output left on a console: progress lines that the next line
        overwrites, then the result line. Returns the printed CRC, or None
        for a patch without records, which prints nothing."""
        text = stdout.decode("ascii")
        if os.path.getsize(patch_path) < MIN_USEFUL_PATCH_SIZE:
            self.assertEqual(text, "")
            return None
        lines = text.split("\r")
        self.assertEqual(lines[0], "")
        progress = [PROGRESS.match(line) for line in lines[1:-1]]
        self.assertTrue(progress, "no progress line")
        self.assertTrue(all(progress), lines)
        self.assertEqual(progress[0].group(1), "0")
        percentages = [int(m.group(1)) for m in progress]
        self.assertEqual(percentages, sorted(percentages))
        self.assertLessEqual(percentages[-1], 100)
        result = RESULT_TEXT.match(lines[-1])
        self.assertTrue(result, lines[-1])
        self.assertEqual(int(result.group(1), 16), crc32_of_file(target_path))
        return result.group(1)

    def apply_both_ways(self, target, base, patch):
        """Applies `patch` into a new file and in place on a copy of `base`;
        both must give the target and print the same CRC."""
        output = self.path("out.bin")
        separate = run("patchapply", base, patch, output)
        self.assertEqual((separate.returncode, separate.stderr), (0, b""))
        self.assertTrue(files_equal(output, target))
        os.remove(output)

        in_place = self.path("in_place.bin")
        shutil.copyfile(base, in_place)
        patched = run("patchapply", in_place, patch)
        self.assertEqual((patched.returncode, patched.stderr), (0, b""))
        self.assertTrue(files_equal(in_place, target))
        os.remove(in_place)

        # The progress lines depend on the clock; the result may not.
        self.assertEqual(self.check_console(separate.stdout, target, patch),
                         self.check_console(patched.stdout, target, patch))

    def test_round_trips(self):
        for name, target_data, base_data in pairs():
            with self.subTest(name):
                target = self.write("target.bin", target_data)
                base = self.write("base.bin", base_data)
                patch = self.make_patch(target, base)
                self.apply_both_ways(target, base, patch)
                self.assertEqual(self.read("base.bin"), base_data)

    def test_further_operands_are_ignored(self):
        target = self.write("target.bin", b"new contents")
        base = self.write("base.bin", b"old contents")
        patch = self.make_patch(target, base)
        result = run("patchapply", base, patch, self.path("out.bin"), "extra", "more")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"patchapply: extra operand 'extra' ignored\n"
                                        b"patchapply: extra operand 'more' ignored\n")
        self.assertTrue(files_equal(self.path("out.bin"), target))
        self.assertEqual(self.read("base.bin"), b"old contents")
        self.assertFalse(os.path.exists(self.path("extra")))

    @not_sanitized("4 GiB written twice")
    @not_emulated("4 GiB written twice")
    def test_target_beyond_4_gib(self):
        # Offsets and lengths above 32 bits: edits straddle 2^32, the
        # target is a little longer than its base.
        size = 4 * GiB + 70_000
        base = self.sparse("base.bin", size, [(4 * GiB - 2, b"base")])
        target = self.sparse("target.bin", size,
                             [(100, b"head"), (4 * GiB - 3, b"straddle"),
                              (size, b"appended tail")])
        patch = self.make_patch(target, base)
        self.assertLess(os.path.getsize(patch), 200)
        self.apply_both_ways(target, base, patch)

    @posix_only("RLIMIT_FSIZE")
    def test_in_place_does_not_write_the_unchanged_bytes(self):
        # A file size limit below the unchanged tail: a write there would
        # fail, so the run shows that only the records were written. The
        # result, the CRC and the console are those of separate-output mode.
        rng = random.Random(11)
        base_data = random_bytes(rng, 300_000)
        target_data = edited(base_data, rng, [100, 30_000, 60_000])
        target = self.write("target.bin", target_data)
        base = self.write("base.bin", base_data)
        patch = self.make_patch(target, base)
        separate = run("patchapply", base, patch, self.path("out.bin"))
        self.assertEqual((separate.returncode, separate.stderr), (0, b""))
        patched = run("patchapply", base, patch, preexec_fn=limit_file_size(65_536))
        self.assertEqual((patched.returncode, patched.stderr), (0, b""))
        self.assertEqual(self.read("base.bin"), target_data)
        self.assertEqual(self.check_console(patched.stdout, target, patch),
                         self.check_console(separate.stdout, target, patch))

    @posix_only("files allocated with fallocate")
    @not_emulated("2 GiB read")
    def test_in_place_progress_follows_the_unchanged_bytes(self):
        # One record at the start, then 2 GiB (allocated, not a hole) passed
        # over unwritten: the run lasts long enough for more than one
        # progress line, and the lines after the first show how far the
        # reading has come, not where the last write ended.
        size = 2 * GiB
        base = self.allocated("base.bin", size)
        patch = self.write("upd.pat", u64(size) + record(0, b"\x01"))
        if RUNNER or not sys.platform.startswith("linux"):
            result = run("patchapply", base, patch)
            returncode, stdout, stderr = result.returncode, result.stdout, result.stderr
        else:
            # Held for longer than the line's pace once half is read, so
            # that a fast machine cannot end the run before a second line.
            returncode, stdout, stderr, held = run_held_at([base, patch], base, size // 2, 0.7)
            self.assertTrue(held, "the run ended before it was held")
        self.assertEqual((returncode, stderr), (0, b""))
        lines = stdout.decode("ascii").split("\r")[1:-1]
        percentages = [int(PROGRESS.match(line).group(1)) for line in lines]
        self.assertGreater(len(percentages), 1, "the run was too quick to tell")
        self.assertEqual(percentages[0], 0)
        self.assertGreater(percentages[-1], 0, percentages)
        with open(base, "rb") as f:
            self.assertEqual(f.read(2), b"\x01\x00")
        self.assertEqual(os.path.getsize(base), size)


class UsageTest(TempDirTest):
    def test_missing_operands(self):
        base = self.write("base.bin", b"x")
        for operands, reason in (([], b"missing operands: BASE PATCH"),
                                 ([base], b"missing operand: PATCH")):
            with self.subTest(count=len(operands)):
                result = run("patchapply", *operands)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"usage: patchapply BASE PATCH [OUTPUT]\n"
                                 b"patchapply: %s\nTry 'patchapply --help'.\n" % reason)
        self.assertEqual(self.read("base.bin"), b"x")

    def test_missing_files(self):
        base = self.write("base.bin", b"base")
        patch = self.write("upd.pat", u64(4))
        missing = self.path("missing")
        output = self.path("out.bin")
        for operands, named in (([missing, patch, output], missing),
                                ([base, missing, output], missing),
                                ([missing, patch], missing),
                                ([base, missing], missing)):
            with self.subTest(operands=operands):
                result = run("patchapply", *operands)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertRegex(result.stderr.decode(),
                                 r"\Apatchapply: cannot open '%s': .+\n\Z" % re.escape(named))
                self.assertFalse(os.path.exists(output))
        self.assertEqual(self.read("base.bin"), b"base")


class RefusalTest(TempDirTest):
    """Every refusal: exit status 1, one line on stderr, nothing on stdout,
    the base byte for byte as it was and no output left behind."""

    BASE = bytes(range(256)) * 4  # 1024 bytes

    def assert_refused(self, operands, message, base_name="base.bin"):
        before = self.read(base_name)
        listing = sorted(os.listdir(self.dir))
        result = run("patchapply", *operands)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        stderr = result.stderr.decode()
        self.assertEqual(stderr.count("\n"), 1, stderr)
        self.assertRegex(stderr, r"\Apatchapply: " + message)
        self.assertEqual(self.read(base_name), before)
        self.assertEqual(sorted(os.listdir(self.dir)), listing)

    def test_damaged_patches(self):
        header = u64(1024)
        cases = [
            # (what, patch bytes, message)
            ("empty", b"", r"damaged patch '.*' at byte 0: .*ends at byte 0"),
            ("header cut short", header[:5], r"damaged patch '.*' at byte 0: .*ends at byte 5"),
            ("offset cut short", header + u64(10)[:3], r".* at byte 8: .*cut short .* byte 11"),
            ("no length code", header + u64(10), r".* at byte 8: .*cut short .* byte 16"),
            ("17 bytes: no data", header + u64(10) + b"\x01", r".* at byte 8: .*cut short .* byte 17"),
            ("data cut short", header + u64(10) + b"\x05ab", r".* at byte 8: .*cut short .* byte 19"),
            ("256-byte record cut short",
             header + u64(10) + b"\x00" + b"z" * 255, r".* at byte 8: .*cut short .* byte 272"),
            ("second record cut short",
             header + record(10, b"ab") + u64(20)[:7], r".* at byte 19: .*cut short .* byte 26"),
            ("out of order",
             header + record(100, b"a") + record(50, b"b"), r".* at byte 18: .*offset 50 overlaps"),
            ("overlapping",
             header + record(100, b"0123456789") + record(105, b"b"), r".* at byte 27: .*offset 105 overlaps"),
            ("same offset twice",
             header + record(100, b"a") + record(100, b"b"), r".* at byte 18: .*offset 100 overlaps"),
            ("record at the target length", header + record(1024, b"a"), r".* at byte 8: .*beyond"),
            ("record ending past the target length",
             header + record(1020, b"abcde"), r".* at byte 8: .*beyond"),
            # offset + length wraps around to 1; a check that adds them up
            # in 64 bits would let this through.
            ("offset + length overflows",
             header + record(2 ** 64 - 1, b"ab"), r".* at byte 8: .*beyond"),
            ("target length 0 with a record", u64(0) + record(0, b"a"), r".* at byte 8: .*beyond"),
        ]
        self.write("base.bin", self.BASE)
        for what, patch_data, message in cases:
            patch = self.write("upd.pat", patch_data)
            for mode, operands in (("separate", [self.path("base.bin"), patch, self.path("out.bin")]),
                                   ("in place", [self.path("base.bin"), patch])):
                with self.subTest(what, mode=mode):
                    self.assert_refused(operands, message)

    def test_base_shorter_than_the_patch_expects(self):
        cases = [
            # (what, base length, patch)
            ("header only, target longer", 1000, u64(1001)),
            ("gap before a record past the end", 1000, u64(2000) + record(1500, b"x")),
            ("tail after the last record", 1000, u64(1200) + record(990, b"y" * 200)),
        ]
        for what, base_length, patch_data in cases:
            self.write("base.bin", self.BASE[:base_length])
            patch = self.write("upd.pat", patch_data)
            for mode, operands in (("separate", [self.path("base.bin"), patch, self.path("out.bin")]),
                                   ("in place", [self.path("base.bin"), patch])):
                with self.subTest(what, mode=mode):
                    self.assert_refused(operands, r"base '.*' is shorter than the patch expects")

    def test_base_just_long_enough(self):
        # The counterpart of the refusals above: every byte taken from the
        # base exists, the records cover the rest.
        self.write("base.bin", self.BASE[:1000])
        patch = self.write("upd.pat", u64(1200) + record(1000, b"r" * 200))
        result = run("patchapply", self.path("base.bin"), patch, self.path("out.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("out.bin"), self.BASE[:1000] + b"r" * 200)

    def test_output_is_an_input(self):
        base = self.write("base.bin", self.BASE)
        patch = self.write("upd.pat", u64(1024) + record(3, b"abc"))
        os.link(base, self.path("base-link.bin"))
        os.link(patch, self.path("patch-link.pat"))
        for output in (base, patch, self.path("base-link.bin"), self.path("patch-link.pat")):
            with self.subTest(output=os.path.basename(output)):
                patch_before = self.read("upd.pat")
                self.assert_refused([base, patch, output], r".* is the base or the patch")
                self.assertEqual(self.read("upd.pat"), patch_before)

    def test_in_place_on_the_patch_itself(self):
        # A file that is a valid patch of itself: an 18-byte patch whose
        # target length 18 and record lie inside it.
        data = u64(18) + record(0, b"Z")
        self.write("both.bin", data)
        os.link(self.path("both.bin"), self.path("link.bin"))
        for patch in ("both.bin", "link.bin"):
            with self.subTest(patch=patch):
                self.assert_refused([self.path("both.bin"), self.path(patch)],
                                    r".* are the same file", base_name="both.bin")

    @posix_only("permissions of an unprivileged user")
    def test_in_place_on_a_base_the_user_cannot_write(self):
        os.chmod(self.dir, 0o755)
        self.write("target.bin", self.BASE[:1000] + b"new")
        base = self.write("base.bin", self.BASE)
        patch = self.write("upd.pat", u64(1003) + record(1000, b"new"))
        for path in (base, patch):
            os.chmod(path, 0o644)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        command = nobody + RUNNER + [_program_path(), base, patch]
        refused = subprocess.run(command, capture_output=True)
        self.assertEqual((refused.returncode, refused.stdout), (1, b""))
        self.assertRegex(refused.stderr.decode(),
                         r"\Apatchapply: cannot open '.*base\.bin' for writing: .+\n\Z")
        self.assertEqual(self.read("base.bin"), self.BASE)
        # The same run succeeds once the user may write: the permission,
        # and nothing else, made the difference.
        os.chmod(base, 0o666)
        granted = subprocess.run(command, capture_output=True)
        self.assertEqual(granted.returncode, 0, granted.stderr)
        self.assertEqual(self.read("base.bin"), self.read("target.bin"))


def _program_path():
    from e2e_support import program
    return program("patchapply")


@posix_only("RLIMIT_FSIZE and /dev/full")
class WriteFailureTest(TempDirTest):
    def setUp(self):
        super().setUp()
        rng = random.Random(7)
        base_data = random_bytes(rng, 300_000)
        target_data = edited(base_data, rng, range(1_000, 300_000, 9_000)) + b"tail"
        self.target = self.write("target.bin", target_data)
        self.base = self.write("base.bin", base_data)
        self.patch = self.path("upd.pat")
        result = run("patchmake", self.target, self.base, self.patch)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_interrupted_in_place_completes_when_run_again(self):
        # A target of the base's length is written part-way and completed by
        # a second run; a longer one has its room reserved first, so that
        # the limit stops the run before the base changes.
        same_length = self.write("same_length.bin", self.read("target.bin")[:300_000])
        same_patch = self.path("same_length.pat")
        made = run("patchmake", same_length, self.base, same_patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        for target, patch, longer, limits in (
                (same_length, same_patch, False, (1, 65_536, 150_001, 290_000)),
                (self.target, self.patch, True, (1, 65_536, 150_001, 300_000))):
            for limit in limits:
                with self.subTest(longer=longer, limit=limit):
                    base = self.path("work.bin")
                    shutil.copyfile(self.base, base)
                    failed = run("patchapply", base, patch, preexec_fn=limit_file_size(limit))
                    self.assertEqual(failed.returncode, 1)
                    if longer:
                        self.assertRegex(failed.stderr.decode(),
                                         r"\Apatchapply: cannot write '.*work\.bin': .+\n\Z")
                        self.assertTrue(files_equal(base, self.base), "the base changed")
                    else:
                        self.assertRegex(
                            failed.stderr.decode(),
                            r"\Apatchapply: cannot write '.*work\.bin': .+; '.*work\.bin' is "
                            r"partly patched, running the same patch again completes it\n\Z")
                    again = run("patchapply", base, patch)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertTrue(files_equal(base, target))
                    self.assertEqual(RESULT_TEXT.search(again.stdout.decode()).group(1),
                                     "%08X" % crc32_of_file(target))

    def test_failed_output_is_removed(self):
        output = self.path("out.bin")
        result = run("patchapply", self.base, self.patch, output,
                     preexec_fn=limit_file_size(100_000))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(),
                         r"\Apatchapply: cannot write '.*out\.bin': .+\n\Z")
        self.assertFalse(os.path.exists(output))
        self.assertTrue(files_equal(self.base, self.path("base.bin")))

    def test_device_output_is_not_removed(self):
        # Named through a link, so that a wrong removal takes only the link.
        output = self.path("full")
        os.symlink("/dev/full", output)
        result = run("patchapply", self.base, self.patch, output)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\Apatchapply: cannot write '.*full': .+\n\Z")
        self.assertTrue(os.path.islink(output))


if __name__ == "__main__":
    unittest.main()
