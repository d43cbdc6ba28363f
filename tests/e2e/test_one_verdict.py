"""Every reader of a patch gives one verdict on the same bytes: patchapply
--check, patchlist, patchlist --summary, and, where the shared library can
be loaded, the library's record walk, its streaming applier, and the Python
module's apply() of a stream and of a patch file (pt_apply_file). The cases
are a small patch of each form with one byte changed in every field (each
envelope field, the classic header, each record's offset, length code and
data, the trailer), cut at every byte, and with a byte behind it; a cut
between records keeps a classic patch sound."""
import os
import struct
import sys
import unittest
import zlib

from e2e_support import EMULATED, UNDER_WINE, TempDirTest, run, u64

# The library's readers where the build made a shared library that this
# Python can load (PATCHTOOLS_LIBRARY, set by CTest).
patchtools = None
if os.environ.get("PATCHTOOLS_LIBRARY"):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
    import patchtools

BASE = bytes((i * 29 + 3) % 256 for i in range(700))
# Three records, one of them the longest a record carries, and a target
# shorter than the base.
RECORDS = [(10, b"\x01\x02\x03"), (300, bytes(range(256))), (640, b"\xaa\xbb")]
TARGET_LENGTH = 642


def target():
    out = bytearray(BASE[:TARGET_LENGTH])
    for offset, data in RECORDS:
        out[offset:offset + len(data)] = data
    return bytes(out)


def classic_patch():
    return u64(TARGET_LENGTH) + b"".join(
        u64(offset) + bytes([len(data) & 0xFF]) + data for offset, data in RECORDS)


def checked_patch():
    classic = classic_patch()
    head = struct.pack("<8sHHIQQI", bytes.fromhex("5054430D0A1A0A8F"), 1, 0,
                       zlib.crc32(BASE), len(BASE), TARGET_LENGTH, zlib.crc32(target()))
    head += struct.pack("<I", zlib.crc32(head))
    trailer = struct.pack("<QQI", 2**64 - 1, len(classic), zlib.crc32(classic))
    trailer += struct.pack("<I", zlib.crc32(trailer))
    return head + classic + trailer


def fields(form):
    """(name, position) of one byte in each field of the patch."""
    places = []
    start = 0
    if form == "checked":
        places += [("signature", 0), ("signature's last byte", 7), ("version", 8),
                   ("flags", 10), ("base_crc", 12), ("base_length", 16),
                   ("target_length", 24), ("target_crc", 32), ("header_crc", 36)]
        start = 40
    places.append(("classic header", start))
    places.append(("classic header's last byte", start + 7))
    at = start + 8
    for i, (_, data) in enumerate(RECORDS):
        places += [("record %d offset" % i, at), ("record %d offset's top byte" % i, at + 7),
                   ("record %d length code" % i, at + 8), ("record %d data" % i, at + 9)]
        at += 9 + len(data)
    if form == "checked":
        places += [("end mark", at), ("classic_length", at + 8),
                   ("classic_crc", at + 16), ("trailer_crc", at + 20)]
    return places


def cases():
    for form, patch in (("classic", classic_patch()), ("checked", checked_patch())):
        yield "%s, sound" % form, patch
        for name, position in fields(form):
            for flip in (0x01, 0x80):
                damaged = bytearray(patch)
                damaged[position] ^= flip
                yield "%s, %s ^ %02X" % (form, name, flip), bytes(damaged)
        cuts = range(len(patch))
        if EMULATED or UNDER_WINE:
            # Where a program starts slowly: each field's first byte and
            # the bytes on either side.
            cuts = sorted({p + d for _, p in fields(form) for d in (-1, 0, 1)
                           if 0 <= p + d < len(patch)})
        for length in cuts:
            yield "%s, cut to %d bytes" % (form, length), patch[:length]
        yield "%s, a byte behind it" % form, patch + b"\x00"


def message(result, program):
    """The run's one line on stderr, without the program's name."""
    text = result.stderr.decode()
    prefix = program + ": "
    return text[len(prefix):].rstrip("\n") if text.startswith(prefix) else text


def patch_verdict(sound, words):
    """A refusal of the base, too short for what the patch says (a target
    length damaged upwards), judges the base: the patch itself is sound."""
    if not sound and "is shorter than the patch expects" in words:
        return True, ""
    return sound, words


class OneVerdictTest(TempDirTest):

    def verdicts(self, path):
        """Each reader's (sound, words): the words are the message, or the
        library's code where a reader gives no words."""
        base = self.base
        found = {}
        checked = run("patchapply", "--check", base, path)
        found["patchapply --check"] = patch_verdict(checked.returncode == 0,
                                                    message(checked, "patchapply"))
        listed = run("patchlist", path)
        found["patchlist"] = (listed.returncode == 0, message(listed, "patchlist"))
        summary = run("patchlist", "--summary", path)
        found["patchlist --summary"] = (summary.returncode == 0, message(summary, "patchlist"))
        if patchtools is not None:
            try:
                list(patchtools.records(path))
                found["pt_records"] = (True, 0)
            except patchtools.PatchError as error:
                found["pt_records"] = (False, error.code)
            with open(base, "rb") as b, open(path, "rb") as f:
                applier = patchtools.Applier(
                    read=lambda offset, n: os.pread(b.fileno(), n, offset),
                    check_only=True)
                try:
                    applier.feed(f.read())
                    applier.finish()
                    found["pt_applier"] = (True, 0)
                except patchtools.PatchError as error:
                    found["pt_applier"] = (True, 0) if error.code == patchtools.E_BASE_SHORT \
                        else (False, error.code)
            with open(path, "rb") as f:
                try:
                    patchtools.apply(base, f, check_only=True)
                    found["apply() of a stream"] = (True, 0)
                except patchtools.PatchError as error:
                    found["apply() of a stream"] = (True, 0) \
                        if error.code == patchtools.E_NOT_BASE else (False, error.code)
            try:
                patchtools.apply(base, path, check_only=True)
                found["pt_apply_file"] = (True, "")
            except patchtools.PatchError as error:
                found["pt_apply_file"] = patch_verdict(False, str(error))
        return found

    def test_one_verdict_for_every_damage_and_cut(self):
        self.base = self.write("base", BASE)
        for name, patch in cases():
            with self.subTest(name):
                path = self.write("p.pat", patch)
                found = self.verdicts(path)
                soundness = {reader: sound for reader, (sound, _) in found.items()}
                self.assertEqual(len(set(soundness.values())), 1, found)
                # The programs, and pt_apply_file which words for them, in
                # the same words.
                words = {reader: text for reader, (_, text) in found.items()
                         if reader not in ("pt_records", "pt_applier", "apply() of a stream")}
                self.assertEqual(len(set(words.values())), 1, found)
                if "pt_records" in found:
                    # The library's walk and its applier: the same code.
                    self.assertEqual(found["pt_records"], found["pt_applier"], found)


if __name__ == "__main__":
    unittest.main()
