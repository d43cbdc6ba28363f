"""Checked patches end to end: what patchmake --checked writes (against zlib
and the classic patch), how patchapply treats every kind of base, damaged and
cut patches in both modes, from a file and through a pipe, and the mistakes
people make with either form. A refusal changes nothing: the base's bytes are
compared before and after, and no OUTPUT may appear."""
import os
import signal
import struct
import subprocess
import unittest
import zlib

from e2e_support import (RUNNER, TempDirTest, edited, parse_patch, posix_only, program, run,
                         u64)

BASE = bytes((i * 13 + 1) % 251 for i in range(200_000))
# Bytes changed in the base's range and 1000 appended: the target is longer,
# so that an interrupted run in place has lengthened the base already.
TARGET = edited(BASE, [7, 1000, 1001, 70_000, 150_000, 199_999], 0x5A) + \
    bytes((i * 7) % 256 for i in range(1000))
MIDDLE = 100_000
# What an in-place run killed half-way leaves: the target up to where it
# wrote, the base behind that, and the length already the target's.
PARTLY = TARGET[:MIDDLE] + BASE[MIDDLE:] + bytes(len(TARGET) - len(BASE))
OTHER = edited(BASE, [5, 123_456], 0x01)

SIGNATURE = bytes.fromhex("5054430D0A1A0A8F")
HEADER = struct.Struct("<8sHHIQQII")    # signature and header, 40 bytes
TRAILER = struct.Struct("<QQII")        # 24 bytes


# Standard output that carries a patch is compared raw: under Wine, run()
# turns CR LF into LF, as a text-mode transfer would (and the signature's
# CR LF is there to show such a transfer).


def result_line(crc, word="Done"):
    """The last line of the quiet runs here (stdout is a pipe): a plain line."""
    return b"%s. Result crc32=%08X\n" % (word.encode(), crc)


def classic_result(base, patch):
    """What a classic patch makes of `base`, or None where patchapply
    refuses it: a base that lacks bytes that no record covers."""
    length, records = parse_patch(patch)
    covered = bytearray(length)
    out = bytearray(base[:length]) + bytes(max(0, length - len(base)))
    for offset, data in records:
        out[offset:offset + len(data)] = data
        covered[offset:offset + len(data)] = b"\x01" * len(data)
    uncovered = [i for i in range(len(base), length) if not covered[i]]
    return None if uncovered else bytes(out)


class CheckedTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.base = self.write("base", BASE)
        self.target = self.write("target", TARGET)
        self.checked = self.path("upd.ck")
        self.classic = self.path("upd.pat")
        for options, patch in ((["--checked"], self.checked), ([], self.classic)):
            made = run("patchmake", *options, self.target, self.base, patch)
            self.assertEqual((made.returncode, made.stdout, made.stderr), (0, b"", b""))
        self.checked_bytes = self.read("upd.ck")
        self.classic_bytes = self.read("upd.pat")
        self.target_crc = zlib.crc32(TARGET)

    def apply(self, base_bytes, patch_bytes, *options, output=False, pipe=False):
        """patchapply -q on a fresh copy of `base_bytes`: (result, base bytes
        after, OUTPUT bytes or None)."""
        work = self.write("work", base_bytes)
        patch = self.write("patch", patch_bytes)
        out = self.path("out")
        if os.path.exists(out):
            os.remove(out)
        operands = [work, "-" if pipe else patch] + ([out] if output else [])
        kwargs = {"input": patch_bytes} if pipe else {}
        result = run("patchapply", "-q", *options, *operands, cwd=self.dir, **kwargs)
        produced = self.read("out") if os.path.exists(out) else None
        return result, self.read("work"), produced

    def assert_refused(self, result, base_after, produced, base_before, message):
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("patchapply: "), lines[0])
        self.assertIn(message, lines[0])
        self.assertTrue(base_after == base_before, "the base changed")
        self.assertIsNone(produced, "an OUTPUT appeared")


class Making(CheckedTest):
    def envelope(self, patch):
        fields = HEADER.unpack_from(patch)
        trailer = TRAILER.unpack_from(patch, len(patch) - TRAILER.size)
        return fields, trailer

    def assert_envelope(self, patch, base, target, classic):
        (signature, version, flags, base_crc, base_length, target_length, target_crc,
         header_crc), (end_mark, classic_length, classic_crc, trailer_crc) = self.envelope(patch)
        self.assertEqual(signature, SIGNATURE)
        self.assertEqual((version, flags), (1, 0))
        self.assertEqual((base_length, base_crc), (len(base), zlib.crc32(base)))
        self.assertEqual((target_length, target_crc), (len(target), zlib.crc32(target)))
        self.assertEqual(header_crc, zlib.crc32(patch[:36]))
        self.assertEqual(patch[40:-24], classic, "the classic part is not the classic patch")
        self.assertEqual((end_mark, classic_length, classic_crc),
                         (2**64 - 1, len(classic), zlib.crc32(classic)))
        self.assertEqual(trailer_crc, zlib.crc32(patch[-24:-4]))

    def test_envelope_into_a_file_and_into_a_stream(self):
        self.assert_envelope(self.checked_bytes, BASE, TARGET, self.classic_bytes)
        streamed = run("patchmake", "-k", self.target, self.base, "-", raw=True)
        self.assertEqual((streamed.returncode, streamed.stderr), (0, b""))
        self.assertEqual(streamed.stdout, self.checked_bytes)
        # A base piped in: read into a temporary file for the two passes.
        piped = run("patchmake", "-k", self.target, "-", "-", input=BASE, cwd=self.dir, raw=True)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))
        self.assertEqual(piped.stdout, self.checked_bytes)

    def test_base_longer_than_the_target_and_holes_are_summed_whole(self):
        # The base's bytes behind the target length are in its CRC-32, and
        # holes count as the zeros they read as.
        cases = [
            ("base longer", BASE + b"tail" * 30_000, BASE[:150_000] + b"!"),
            ("empty target", BASE, b""),
            ("empty base", b"", TARGET),
        ]
        for name, base, target in cases:
            with self.subTest(name):
                b = self.write("b", base)
                t = self.write("t", target)
                classic = run("patchmake", t, b, "-", raw=True).stdout
                # Into a file and into a stream; BASE from a file and piped
                # (read to its end through the pipe, or first into a
                # temporary file for a stream).
                for patch_name in ("p.ck", "-"):
                    for piped in (False, True):
                        if os.path.exists(self.path("p.ck")):
                            os.remove(self.path("p.ck"))
                        made = run("patchmake", "--checked", t, "-" if piped else b, patch_name,
                                   cwd=self.dir, raw=True, **({"input": base} if piped else {}))
                        self.assertEqual(made.returncode, 0, made.stderr)
                        patch = made.stdout if patch_name == "-" else self.read("p.ck")
                        self.assert_envelope(patch, base, target, classic)
        b = self.sparse("sparse-b", 3 << 20, [(1 << 20, b"base data"), ((3 << 20) - 5, b"end")])
        t = self.sparse("sparse-t", 2 << 20, [(1 << 20, b"new data")])
        made = run("patchmake", "-k", t, b, "-", raw=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(b, "rb") as f1, open(t, "rb") as f2:
            self.assert_envelope(made.stdout, f1.read(), f2.read(),
                                 run("patchmake", t, b, "-", raw=True).stdout)

    @posix_only("FIFOs")
    def test_base_from_a_fifo_into_a_stream(self):
        # Read once, into a temporary file, for the two passes.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        maker = subprocess.Popen(RUNNER + [program("patchmake"), "-k", self.target, fifo, "-"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        with open(fifo, "wb") as f:
            f.write(BASE)
        out, err = maker.communicate(timeout=300)
        self.assertEqual((maker.returncode, err), (0, b""))
        self.assertEqual(out, self.checked_bytes)

    @posix_only("a stream held back by its reader")
    def test_a_target_changed_between_the_two_reads_of_a_stream(self):
        # Into a stream the envelope is summed in a first read of both
        # files; the second read must find the same bytes. The reader holds
        # the stream back after the envelope's header, the target's last
        # byte changes, then the rest is read: refused, and the stream is
        # no checked patch.
        size = 8 << 20
        t = self.write("big-t", bytes(size))
        b = self.write("big-b", b"\x01" * size)
        maker = subprocess.Popen(RUNNER + [program("patchmake"), "-k", t, b, "-"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        head = maker.stdout.read(HEADER.size)
        with open(t, "r+b") as f:
            f.seek(size - 1)
            f.write(b"\x02")
        rest, err = maker.communicate(timeout=300)
        self.assertEqual(maker.returncode, 1, err)
        self.assertIn(b"changed between the two reads", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        stream = self.write("stream.pat", head + rest)
        work = self.write("work", b"\x01" * size)
        applied = run("patchapply", "--check", work, stream)
        self.assertEqual(applied.returncode, 1, applied.stderr)

    @posix_only("signals part-way through a stream")
    def test_a_stream_stopped_by_a_signal_is_refused(self):
        # SIGKILL leaves the stream as it stopped; a signal that can be
        # caught ends it with bytes of all ones (patch_format.h). Either way
        # the trailer is missing.
        size = 64 << 20  # a patch of about 66 MiB: the pipe fills first
        t = self.write("big-t", bytes(size))
        b = self.write("big-b", b"\x01" * size)
        work = self.write("work", b"\x01" * 1000)
        for signum in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                maker = subprocess.Popen(RUNNER + [program("patchmake"), "-k", t, b, "-"],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                received = maker.stdout.read(1 << 20)
                maker.send_signal(signum)
                received += maker.stdout.read()
                maker.stdout.close()
                err = maker.stderr.read()
                maker.stderr.close()
                maker.wait(timeout=60)
                self.assertEqual(maker.returncode, -signum, err)
                self.assertLess(len(received), size)
                result = run("patchapply", work, "-", self.path("out"), input=received)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertIn(b"its trailer is missing", result.stderr)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.read("work"), b"\x01" * 1000)
                listed = run("patchlist", "-", input=received)
                self.assertEqual(listed.returncode, 1)
                self.assertIn(b"its trailer is missing", listed.stderr)
                summary = run("patchlist", "-s", "-", input=received)
                self.assertEqual(summary.returncode, 1)

    def test_every_cut_of_a_stream_is_a_missing_trailer_to_both_readers(self):
        # Where a stream stops decides what its all-ones end completes: a
        # record, an offset beyond any target, an end mark with a few bytes
        # behind it. Each way both readers find the trailer missing.
        size = 3000
        t = self.write("t", bytes(size))
        b = self.write("b", b"\x01" * size)
        made = run("patchmake", "-k", t, b, self.path("p"))
        self.assertEqual(made.returncode, 0, made.stderr)
        patch = self.read("p")
        work = self.write("work", b"\x01" * size)
        records_at = HEADER.size + 8
        for cut in range(records_at, records_at + 265 + 16):
            with self.subTest(cut=cut):
                received = patch[:cut] + b"\xff" * 273
                for command in (["patchapply", work, "-", self.path("out")],
                                ["patchlist", "-"]):
                    result = run(*command, input=received)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b"its trailer is missing", result.stderr, command[0])


# name, base, options, then for the checked form: status, what the base is
# afterwards in place ("base": unchanged), stderr's words ("" for none).
BASES = [
    ("the right base", BASE, [], 0, "target", ""),
    ("another file of the same length", OTHER, [], 1, "base",
     "is neither the base of patch"),
    ("a longer file", BASE + b"x", [], 1, "base",
     "is not the base of patch 'PATCH': it is 200001 bytes long"),
    ("a shorter file", BASE[:-1], [], 1, "base",
     "is not the base of patch 'PATCH': it is 199999 bytes long"),
    ("the target itself", TARGET, [], 0, "base",
     "already is the target of patch 'PATCH' (201000 bytes, crc32 %08X)" % zlib.crc32(TARGET)),
    ("partly patched", PARTLY, [], 1, "base",
     "or one partly patched by an interrupted run: --resume applies the patch anyway"),
    ("partly patched, --resume", PARTLY, ["--resume"], 0, "target", ""),
    ("another file, --resume", OTHER, ["--resume"], 1, "base",
     "the result's crc32 is "),
]


class Bases(CheckedTest):
    def words(self, text, out=False):
        return text.replace("PATCH", self.path("patch"))

    def test_table_of_bases(self):
        for name, base, options, status, after, words in BASES:
            for output in (False, True):
                for check in (False, True):
                    with self.subTest(name, output=output, check=check):
                        self.check_checked(base, options, status, after, words, output, check)
                        self.check_classic(base, options, output, check)

    def check_checked(self, base, options, status, after, words, output, check):
        extra = options + (["--check"] if check else [])
        result, base_after, produced = self.apply(base, self.checked_bytes, *extra, output=output)
        words = self.words(words)
        if status == 1:
            self.assert_refused(result, base_after, produced, base, words)
            return
        stderr = result.stderr.decode()
        self.assertEqual(result.returncode, 0, stderr)
        if words:
            self.assertEqual(len(stderr.splitlines()), 1, stderr)
            self.assertIn(words, stderr)
        else:
            self.assertEqual(stderr, "")
        up_to_date_in_place = words != "" and not output
        if check or up_to_date_in_place:
            self.assertEqual(base_after, base)
            self.assertIsNone(produced)
            expected_stdout = (b"" if up_to_date_in_place
                               else result_line(self.target_crc, "Checked"))
        elif output:
            self.assertEqual(base_after, base)
            self.assertTrue(produced == TARGET, "OUTPUT is not the target")
            expected_stdout = result_line(self.target_crc)
        else:
            self.assertTrue(base_after == (TARGET if after == "target" else base))
            expected_stdout = result_line(self.target_crc)
        self.assertEqual(result.stdout, expected_stdout)

    def check_classic(self, base, options, output, check):
        # The classic form keeps its behaviour: any base long enough takes
        # the records, and --resume changes nothing.
        extra = options + (["--check"] if check else [])
        result, base_after, produced = self.apply(base, self.classic_bytes, *extra, output=output)
        expected = classic_result(base, self.classic_bytes)
        if expected is None:
            self.assert_refused(result, base_after, produced, base, "is shorter than the patch")
            return
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        crc = zlib.crc32(expected)
        self.assertEqual(result.stdout, result_line(crc, "Checked" if check else "Done"))
        if check:
            self.assertEqual((base_after, produced), (base, None))
        elif output:
            self.assertEqual(base_after, base)
            self.assertTrue(produced == expected)
        else:
            self.assertTrue(base_after == expected)

    def test_expect_crc_must_agree_with_the_envelope(self):
        for value, status in (("%08X" % self.target_crc, 0), ("0x%08x" % self.target_crc, 0),
                              ("%08X" % (self.target_crc ^ 1), 1)):
            with self.subTest(value):
                result, base_after, produced = self.apply(BASE, self.checked_bytes, "-e", value,
                                                          output=True)
                if status == 0:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(produced == TARGET)
                else:
                    self.assert_refused(result, base_after, produced, BASE,
                                        "--expect-crc %08X disagrees with patch" %
                                        (self.target_crc ^ 1))

    def test_rerun_after_an_interrupted_run_is_told_to_resume(self):
        # A write that fails part-way in place: the message says how to go
        # on, and that way completes the base.
        result, base_after, _ = self.apply(PARTLY, self.checked_bytes)
        self.assertIn(b"--resume", result.stderr)
        result, base_after, _ = self.apply(PARTLY, self.checked_bytes, "--resume")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(base_after == TARGET)


def fields(patch):
    """(name, position) of one byte in each field of a checked patch and in
    its first record."""
    end = len(patch)
    first_record = 48
    return [
        ("signature", 3), ("version", 8), ("flags", 11), ("base_crc", 13),
        ("base_length", 16), ("target_length", 24), ("target_crc", 35),
        ("header_crc", 36), ("classic target length", 40),
        ("record offset", first_record), ("record length code", first_record + 8),
        ("record data", first_record + 9),
        ("end_mark", end - 24), ("classic_length", end - 16), ("classic_crc", end - 8),
        ("trailer_crc", end - 1),
    ]


class SparseBases(TempDirTest):
    def test_holes_count_as_zeros_in_the_base_crc(self):
        # Holes are passed over without a read, in the result and in the
        # base's CRC-32 alike, also behind a shorter target.
        size = 8 << 20
        writes = [(1 << 20, b"data" * 1000), (5 << 20, b"more" * 500)]
        for name, target_size in (("same length", size), ("shorter target", 3 << 20)):
            with self.subTest(name):
                base = self.sparse("base", size, writes)
                target = self.sparse("target", target_size,
                                     [(1 << 20, b"DATA"), (2 << 20, b"into a hole")])
                patch = self.path("upd.ck")
                made = run("patchmake", "-k", "--force", target, base, patch)
                self.assertEqual(made.returncode, 0, made.stderr)
                expected = self.read("target")
                for output in (False, True):
                    work = self.sparse("work", size, writes)
                    out = self.path("out")
                    if os.path.exists(out):
                        os.remove(out)
                    result = run("patchapply", "-q", work, patch, *([out] if output else []))
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(self.read("out" if output else "work") == expected)
                    # One byte in a hole of the base: another file.
                    work = self.sparse("work", size, writes + [(4 << 20, b"x")])
                    result = run("patchapply", "-q", work, patch, *([out] if output else []))
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b"is neither the base of patch", result.stderr)


class Damage(CheckedTest):
    def variants(self):
        patch = self.checked_bytes
        for name, at in fields(patch):
            yield "flipped " + name, patch[:at] + bytes([patch[at] ^ 0x10]) + patch[at + 1:]
        yield "a byte appended", patch + b"\0"
        yield "a record byte removed", patch[:60] + patch[61:]

    def test_one_damaged_byte_anywhere_is_refused(self):
        for name, damaged in self.variants():
            for output, pipe in ((False, False), (True, True)):
                with self.subTest(name, output=output, pipe=pipe):
                    result, base_after, produced = self.apply(BASE, damaged, output=output,
                                                              pipe=pipe)
                    self.assert_refused(result, base_after, produced, BASE, "patch")
                    listed = run("patchlist", "-", input=damaged)
                    self.assertEqual(listed.returncode, 1, name)
                    summary = run("patchlist", "--summary", "-", input=damaged)
                    self.assertEqual(summary.returncode, 1, name)

    def test_cut_at_every_record_boundary_and_inside_the_envelope(self):
        patch = self.checked_bytes
        _, records = parse_patch(self.classic_bytes)
        cuts = [0, 4, 8, 20, 39, 40, 47, 48]
        at = 48
        for _, data in records:
            at += 9 + len(data)
            cuts.append(at)
        end = len(patch)
        self.assertEqual(cuts[-1], end - 24)
        cuts += [end - 20, end - 16, end - 8, end - 1]
        for cut in cuts:
            for output, pipe in ((False, False), (True, True), (True, False), (False, True)):
                with self.subTest(cut=cut, output=output, pipe=pipe):
                    result, base_after, produced = self.apply(BASE, patch[:cut], output=output,
                                                              pipe=pipe)
                    self.assert_refused(result, base_after, produced, BASE, "patch")

    def test_a_damaged_record_is_named_by_the_crc(self):
        at = 48 + 9
        damaged = self.checked_bytes[:at] + b"\xee" + self.checked_bytes[at + 1:]
        result, base_after, produced = self.apply(BASE, damaged)
        self.assert_refused(result, base_after, produced, BASE,
                            "damaged patch '%s': the records' CRC-32 is not the one the "
                            "trailer gives" % self.path("patch"))


class DamagedSignature(CheckedTest):
    """First bytes that are neither the signature nor a classic header (a
    target length with the top bit set, or of 2^48 or more after "PTC") are
    no sound patch to any of the programs, as to the library: patchapply
    refuses them, patchlist lists them as they are and says so, the summary
    gives that verdict, and patchmake does not replace such a file."""

    WORDS = (b"its first 8 bytes are neither a checked patch's signature nor a "
             b"target length that a patch can give: a signature damaged in "
             b"transfer, or no patch")

    def cases(self):
        one_record = u64(2) + bytes([1]) + b"A"
        return [
            # name, the file's bytes
            ("a header alone, top bit set", u64(1 << 63)),
            ("top bit set, then a sound record", u64((1 << 63) + 5) + one_record),
            ("the signature's CR LF turned LF",
             self.checked_bytes[:3] + self.checked_bytes[4:]),
            ("the signature's eighth bit cleared",
             self.checked_bytes[:7] + bytes([0x0F]) + self.checked_bytes[8:]),
            ("a byte of the signature changed",
             self.checked_bytes[:5] + b"\x1b" + self.checked_bytes[6:]),
        ]

    def test_no_program_takes_it_for_a_patch(self):
        for name, damaged in self.cases():
            with self.subTest(name):
                patch = self.write("damaged", damaged)
                words = b"damaged patch '%s': " % patch.encode() + self.WORDS
                for output, pipe in ((True, False), (False, False), (True, True)):
                    result, base_after, produced = self.apply(BASE, damaged, output=output,
                                                              pipe=pipe)
                    self.assert_refused(result, base_after, produced, BASE, self.WORDS.decode())
                listed = run("patchlist", patch)
                self.assertEqual(listed.returncode, 1)
                self.assertTrue(listed.stdout.startswith(b"Target file len = "))
                self.assertEqual(listed.stderr, b"patchlist: " + words + b"\n")
                summary = run("patchlist", "--summary", patch)
                self.assertEqual(summary.returncode, 1)
                self.assertIn(b"Records:         0\nBytes replaced:  0\n"
                              b"Verdict:         " + words + b"\n", summary.stdout)
                self.assertEqual(summary.stderr, b"patchlist: " + words + b"\n")
                made = run("patchmake", self.target, self.base, patch)
                self.assertEqual(made.returncode, 1)
                self.assertIn(b"exists and is not a patch", made.stderr)
                self.assertEqual(self.read("damaged"), damaged)


class Listing(CheckedTest):
    def test_listing_shows_the_envelope_then_the_classic_listing(self):
        classic = run("patchlist", self.classic)
        checked = run("patchlist", self.checked)
        self.assertEqual((classic.returncode, checked.returncode), (0, 0))
        head = (b"Checked patch, version 1\n"
                b"Base len = %08X, crc32 = %08X\n"
                b"Target len = %08X, crc32 = %08X\n" %
                (len(BASE), zlib.crc32(BASE), len(TARGET), self.target_crc))
        self.assertEqual(checked.stdout, head + classic.stdout)

    def test_summary(self):
        _, records = parse_patch(self.classic_bytes)
        replaced = sum(len(d) for _, d in records)
        first, last = records[0][0], records[-1][0]
        common = (b"Records:         %d\n"
                  b"Bytes replaced:  %d\n" % (len(records), replaced))
        offsets = (b"First offset:    %d (%08X)\n"
                   b"Last offset:     %d (%08X)\n" % (first, first, last, last))
        checked = run("patchlist", "--summary", self.checked)
        self.assertEqual((checked.returncode, checked.stderr), (0, b""))
        self.assertEqual(checked.stdout,
                         b"Form:            checked, version 1\n"
                         b"Base:            %d bytes, crc32 %08X\n"
                         b"Target:          %d bytes, crc32 %08X\n" %
                         (len(BASE), zlib.crc32(BASE), len(TARGET), self.target_crc) +
                         common + b"Beyond the base: 1000 bytes\n" + offsets +
                         b"Verdict:         sound, whole (trailer and CRC-32s match)\n")
        classic = run("patchlist", "--stat", self.classic)
        self.assertEqual((classic.returncode, classic.stderr), (0, b""))
        self.assertEqual(classic.stdout,
                         b"Form:            classic (names no base)\n"
                         b"Target:          %d bytes\n" % len(TARGET) + common + offsets +
                         b"Verdict:         sound\n")

    def test_summary_of_a_file_that_is_no_patch_is_short(self):
        big = self.write("image", bytes(range(256)) * 40_000)
        summary = run("patchlist", "-s", big)
        self.assertEqual(summary.returncode, 1)
        self.assertLess(len(summary.stdout), 1000)
        self.assertIn(b"Verdict:         '%s' is not a patch" % big.encode(), summary.stdout)
        self.assertEqual(summary.stderr.count(b"\n"), 1)
        # The plain listing stays as it was, whatever the file.
        listing = run("patchlist", big)
        self.assertEqual(listing.returncode, 1)
        self.assertGreater(len(listing.stdout), 1000)


class Mistakes(CheckedTest):
    def test_patchmake_replaces_only_nothing_empty_files_and_patches(self):
        cases = [
            ("no file", None, 0),
            ("an empty file", b"", 0),
            ("a classic patch", self.classic_bytes, 0),
            ("a checked patch", self.checked_bytes, 0),
            ("a damaged checked patch", self.checked_bytes[:30], 0),
            ("an image", BASE, 1),
            ("a line of text", b"hello world, this is a test\n", 1),
        ]
        for name, existing, status in cases:
            for force in (False, True):
                with self.subTest(name, force=force):
                    p = self.path("p")
                    if os.path.exists(p):
                        os.remove(p)
                    if existing is not None:
                        self.write("p", existing)
                    result = run("patchmake", *(["--force"] if force else []), "-k",
                                 self.target, self.base, p)
                    if status == 0 or force:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertEqual(self.read("p"), self.checked_bytes)
                        continue
                    self.assertEqual(result.stderr.decode(),
                                     "patchmake: '%s' exists and is not a patch; not replacing "
                                     "it (the operands are TARGET BASE PATCH; --force replaces "
                                     "it)\n" % p)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(self.read("p"), existing)

    @posix_only("symbolic links")
    def test_patchmake_judges_the_file_that_a_link_reaches(self):
        # The link's file is what a new patch would replace: a line of text
        # there is kept, a patch there is replaced, and the link stays.
        for name, existing, status in (("text", b"hello\n", 1),
                                       ("patch", self.classic_bytes, 0)):
            with self.subTest(name):
                real = self.write("real-" + name, existing)
                link = self.path("link-" + name)
                os.symlink(os.path.basename(real), link)
                result = run("patchmake", "-k", self.target, self.base, link)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(os.path.islink(link))
                self.assertEqual(self.read("real-" + name),
                                 existing if status else self.checked_bytes)

    @posix_only("loop devices")
    def test_patchmake_does_not_overwrite_a_disk_that_holds_no_patch(self):
        disk = BASE[:384 * 512]  # whole sectors
        image = self.write("disk.img", disk)
        made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot make a loop device here: %s" % made.stderr.decode().strip())
        device = made.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        result = run("patchmake", self.target, self.base, device)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "patchmake: '%s' exists and is not a patch; not replacing it (the "
                          "operands are TARGET BASE PATCH; --force replaces it)\n" % device))
        with open(device, "rb") as f:
            self.assertEqual(f.read(), disk)
        result = run("patchmake", "--force", self.target, self.base, device)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(device, "rb") as f:
            self.assertEqual(f.read(len(self.classic_bytes)), self.classic_bytes)

    def test_swapped_operands_are_named(self):
        for patch in (self.checked, self.classic):
            for output in ([], [self.path("out")]):
                with self.subTest(patch=patch, output=output):
                    work = self.write("work", BASE)
                    result = run("patchapply", patch, work, *output)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertEqual(
                        result.stderr.decode(),
                        "patchapply: '%s' is not a patch: its first record (at byte 8) lies "
                        "beyond the target length %d that its header gives; '%s' looks like a "
                        "patch: BASE and PATCH look swapped (the order is BASE PATCH "
                        "[OUTPUT])\n" % (work, struct.unpack("<Q", BASE[:8])[0], patch))
                    self.assertEqual(self.read("work"), BASE)
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_expect_crc_takes_0x(self):
        for value in ("%08X" % self.target_crc, "0x%08X" % self.target_crc,
                      "0X%08x" % self.target_crc):
            with self.subTest(value):
                result, _, produced = self.apply(BASE, self.classic_bytes, "-e", value,
                                                 output=True)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(produced == TARGET)
        for value in ("0x", "0x1234567", "0x123456789", "x12345678"):
            with self.subTest(value):
                result, _, produced = self.apply(BASE, self.classic_bytes, "-e", value,
                                                 output=True)
                self.assertEqual(result.returncode, 2)
                self.assertIsNone(produced)

    def test_patchmake_spools_a_piped_target(self):
        for options in ([], ["-k"]):
            with self.subTest(options=options):
                result = run("patchmake", *options, "-", self.base, "-", input=TARGET,
                             cwd=self.dir, raw=True)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout,
                                 self.checked_bytes if options else self.classic_bytes)
        self.assertEqual(sorted(os.listdir(self.dir)), ["base", "target", "upd.ck", "upd.pat"])


if __name__ == "__main__":
    unittest.main()
