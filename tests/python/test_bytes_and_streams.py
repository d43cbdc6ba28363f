"""The Python module's bytes and streams: apply_bytes and make_bytes, file
objects for make and apply, the Applier's checkpoints and resume, and a
streamed patch's failures told as a patch file's are."""
import io
import os
import threading
import zlib

import pytest

import patchtools


@pytest.mark.parametrize("checked", [False, True])
def test_bytes_and_file_objects_make_the_patch_that_make_writes(pair,
                                                                checked):
    folder, base, target = pair
    crc = patchtools.make(folder / "target", folder / "base", folder / "p",
                          checked=checked)
    patch = (folder / "p").read_bytes()
    assert patchtools.make_bytes(target, bytearray(base), checked) == patch
    assert patchtools.make_bytes(memoryview(target), base, checked) == patch
    # Inputs as file objects, read from where they stand; the patch into a
    # file object, or by its name.
    out = io.BytesIO()
    with open(folder / "target", "rb") as t, open(folder / "base", "rb") as b:
        assert patchtools.make(t, b, out, checked=checked) == crc
    assert out.getvalue() == patch
    seen = []
    prefixed = io.BytesIO(b"skip" + target)
    prefixed.read(4)
    assert patchtools.make(prefixed, io.BytesIO(base), folder / "q",
                           checked=checked, progress=seen.append) == crc
    assert (folder / "q").read_bytes() == patch
    assert seen == sorted(seen) and seen[-1] == 100
    assert patchtools.apply_bytes(base, patch) == target
    assert patchtools.apply_bytes(bytearray(base), memoryview(patch),
                                  expect_crc=crc) == target


def test_make_reads_an_input_that_cannot_seek(pair):
    folder, base, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    read_end, write_end = os.pipe()

    def feed():
        with open(write_end, "wb") as writer:
            writer.write(base)

    writer = threading.Thread(target=feed)
    writer.start()
    with open(read_end, "rb") as pipe:
        out = io.BytesIO()
        patchtools.make(folder / "target", pipe, out, checked=True)
    writer.join()
    assert out.getvalue() == (folder / "p").read_bytes()


def test_apply_bytes_failures(pair):
    folder, base, target = pair
    patch = patchtools.make_bytes(target, base, checked=True)
    classic = patchtools.make_bytes(target, base)
    for bad, code in [
            (patch[:30], patchtools.E_DAMAGED),
            (patch[:-1], patchtools.E_DAMAGED),
            (patch + b"x", patchtools.E_DAMAGED),
            (b"not a patch at all", patchtools.E_DAMAGED)]:
        with pytest.raises(patchtools.PatchError) as caught:
            patchtools.apply_bytes(base, bad)
        assert caught.value.code == code, bad[:40]
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply_bytes(b"x" + base[1:], patch)
    assert caught.value.code == patchtools.E_NOT_BASE
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply_bytes(base[:1000], classic)
    assert caught.value.code == patchtools.E_NOT_BASE
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply_bytes(base, classic, expect_crc=1)
    assert caught.value.code == patchtools.E_EXPECTED_CRC
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply_bytes(base, classic, require_checked=True)
    assert caught.value.code == patchtools.E_NOT_CHECKED


def _flip_data_byte(patch):
    # A byte inside the first record's data: only the trailer finds it.
    first = next(patchtools.records(patch))
    damaged = bytearray(patch)
    damaged[first.patch_offset + 12] ^= 0xFF
    return bytes(damaged)


# Each damage, and whether a stream in place writes records before it is
# found.
@pytest.mark.parametrize("damage, writes", [
    (lambda p: p[:5], False), (lambda p: p[:30], False),
    (lambda p: b"\xff" * 48 + p[48:], False), (lambda p: p[:60], False),
    (lambda p: p[:1000], True), (lambda p: p[:-3], True),
    (lambda p: p + b"more", True), (_flip_data_byte, True),
])
def test_a_damaged_patch_is_the_same_failure_by_path_and_as_a_stream(
        pair, damage, writes):
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    (folder / "bad").write_bytes(damage((folder / "p").read_bytes()))
    with pytest.raises(patchtools.PatchError) as by_path:
        patchtools.apply(folder / "base", folder / "bad")
    assert (folder / "base").read_bytes() == base
    for output in (folder / "out", None):
        with open(folder / "bad", "rb") as stream:
            with pytest.raises(patchtools.PatchError) as streamed:
                patchtools.apply(folder / "base", stream, output)
        assert streamed.value.code == by_path.value.code == \
            patchtools.E_DAMAGED
        assert os.fspath(streamed.value.filename) == os.fspath(folder / "bad")
        assert "'%s'" % (folder / "bad") in str(streamed.value)
        # In place the records before the fault were written: partly
        # patched exactly when that changed the base.
        changed = (folder / "base").read_bytes() != base
        assert streamed.value.partly_patched == changed
        assert changed == (output is None and writes)
        assert not (folder / "out").exists()
        (folder / "base").write_bytes(base)


@pytest.mark.parametrize("checked, other", [
    (False, lambda base: base[:1000]), (True, lambda base: base[:1000]),
    (True, lambda base: b"x" + base[1:]),
])
def test_another_base_is_the_same_failure_by_path_and_as_a_stream(
        pair, checked, other):
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=checked)
    for output in (folder / "out", None):
        for by_path in (True, False):
            (folder / "other").write_bytes(other(base))
            with open(folder / "p", "rb") as stream:
                with pytest.raises(patchtools.PatchError) as caught:
                    patchtools.apply(folder / "other",
                                     folder / "p" if by_path else stream,
                                     output)
            assert caught.value.code == patchtools.E_NOT_BASE
            assert os.fspath(caught.value.filename) == \
                os.fspath(folder / "other")
            assert "'%s'" % (folder / "other") in str(caught.value)
            assert caught.value.partly_patched == (
                (folder / "other").read_bytes() != other(base))


def test_a_stream_without_a_name_and_a_failing_read(pair):
    folder, base, target = pair
    patch = patchtools.make_bytes(target, base)

    class Failing(io.BytesIO):
        def read(self, n=-1):
            if self.tell() > 100:
                raise OSError(5, "Input/output error")
            return super().read(min(n, 200))

    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply(folder / "base", io.BytesIO(patch[:50]))
    assert caught.value.filename is None
    # A file opened as text gives str: refused before anything is fed.
    with pytest.raises(TypeError):
        patchtools.apply(folder / "base", io.StringIO("not bytes"))
    with pytest.raises(TypeError):
        patchtools.make(io.StringIO("target"), folder / "base", io.BytesIO())
    assert (folder / "base").read_bytes() == base
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply(folder / "base", Failing(patch))
    assert (caught.value.code, caught.value.errno) == (patchtools.E_SYSTEM, 5)
    assert caught.value.partly_patched == (
        (folder / "base").read_bytes() != base)


def test_a_streamed_apply_reports_100_at_the_end(pair):
    folder, _, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    for output in (folder / "out", None):
        seen = []
        with open(folder / "p", "rb") as patch:
            patchtools.apply(folder / "base", patch, output,
                             progress=seen.append)
        assert seen[-1] == 100 and seen == sorted(seen)
    assert (folder / "base").read_bytes() == target


def _partly(folder, base):
    (folder / "partly").write_bytes(base[:100] + b"\1" + base[101:])
    patchtools.apply(folder / "partly", folder / "p")


def _swapped(folder, base):
    patchtools.apply(folder / "p", folder / "base")


def _expect_disagrees(folder, base):
    patchtools.apply(folder / "base", folder / "p", expect_crc=5)


def _over_a_non_patch(folder, base):
    (folder / "notes").write_bytes(b"not a patch\n")
    patchtools.make(folder / "target", folder / "base", folder / "notes")


@pytest.mark.parametrize("run, words", [
    (_partly, "resume=True applies the patch anyway"),
    (_swapped, "the order is apply(base, patch, output)"),
    (_expect_disagrees, "expect_crc 00000005 disagrees"),
    (_over_a_non_patch, "make(target, base, patch); force=True replaces it"),
])
def test_messages_speak_of_the_modules_arguments(pair, run, words):
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    with pytest.raises(patchtools.PatchError) as caught:
        run(folder, base)
    assert words in str(caught.value)
    assert "--" not in str(caught.value)
    assert "BASE" not in str(caught.value)


@pytest.mark.parametrize("kind, accepted", [
    (bytes, True), (bytearray, True), (memoryview, True),
    (lambda data: data.decode("latin-1"), False),
    (list, False), (lambda data: len(data), False),
])
def test_what_a_read_callback_may_return(pair, kind, accepted):
    folder, base, target = pair
    patch = patchtools.make_bytes(target, base)
    out = bytearray()

    def write(offset, data):
        out[offset:offset + len(data)] = data

    applier = patchtools.Applier(
        read=lambda offset, n: kind(base[offset:offset + n]), write=write)
    if accepted:
        applier.feed(patch)
        assert applier.finish() == zlib.crc32(target)
        assert out == target
    else:
        with pytest.raises(TypeError, match="bytes, bytearray or memoryview"):
            applier.feed(patch)
            applier.finish()


@pytest.mark.parametrize("call", [
    lambda: patchtools.crc32("123456789"),
    lambda: patchtools.crc32(9),
    lambda: patchtools.make_bytes("new", b"old"),
    lambda: patchtools.apply_bytes(b"old", 48),
    lambda: patchtools.peek_header(48),
    lambda: patchtools.Applier(read=lambda o, n: b"",
                               write=lambda o, d: None).feed(8),
])
def test_text_and_numbers_are_not_taken_for_bytes(call):
    with pytest.raises(TypeError):
        call()


def test_applier_checkpoints_and_resumes(pair):
    folder, base, target = pair
    patch = patchtools.make_bytes(target, base, checked=True)
    image = bytearray(base)
    events = []

    class PowerCut(Exception):
        pass

    def write(offset, data):
        events.append(("write", offset))
        if len([e for e in events if e[0] == "checkpoint"]) == 3:
            image[offset:offset + 1] = data[:1]  # torn in its first byte
            raise PowerCut
        image[offset:offset + len(data)] = data

    def set_length(n):
        del image[n:]
        image.extend(bytes(n - len(image)))

    def applier(resume_offset=0):
        return patchtools.Applier(
            read=lambda offset, n: image[offset:offset + n], write=write,
            set_length=set_length, sync=lambda: events.append(("sync",)),
            checkpoint=lambda p, t: events.append(("checkpoint", p, t)),
            in_place=True, window=4096, checkpoint_bytes=1000,
            resume_offset=resume_offset)

    first = applier()
    with pytest.raises(patchtools.PatchError) as caught:
        for at in range(0, len(patch), 512):
            first.feed(patch[at:at + 512])
    assert isinstance(caught.value.reason, PowerCut)
    checkpoints = [e for e in events if e[0] == "checkpoint"]
    assert len(checkpoints) == 3
    # Each durable checkpoint comes right after a sync.
    for at, event in enumerate(events):
        if event[0] == "checkpoint":
            assert events[at - 1] == ("sync",)
    _, patch_offset, target_offset = checkpoints[-1]
    assert 0 < patch_offset < len(patch)
    events.clear()
    second = applier(resume_offset=patch_offset)
    second.feed(patch)
    assert second.finish() == zlib.crc32(target)
    assert image == target
    writes = [e[1] for e in events if e[0] == "write"]
    assert writes and min(writes) >= target_offset


def test_the_public_names_are_documented():
    for name in patchtools.__all__:
        assert getattr(patchtools, name).__doc__, name
    for name in ("feed", "finish", "progress", "info"):
        assert getattr(patchtools.Applier, name).__doc__, name
    assert "PATCHTOOLS_LIBRARY" in patchtools.__doc__
