"""The Python module over the built library: files made and applied as
patchmake and the C API do, streamed bytes, records, and the errors it
raises with their code and file."""
import errno
import os
import subprocess
import threading
import zlib

import pytest

import patchtools

BIN = os.environ.get("PATCHTOOLS_BIN", "")


def test_make_writes_patchmakes_bytes_and_apply_makes_the_target(pair):
    folder, base, target = pair
    crc = patchtools.make(folder / "target", folder / "base", folder / "p")
    assert crc == zlib.crc32(target)
    if BIN:
        subprocess.run([os.path.join(BIN, "patchmake"), folder / "target",
                        folder / "base", folder / "q"], check=True)
        assert (folder / "p").read_bytes() == (folder / "q").read_bytes()
    assert patchtools.apply(folder / "base", folder / "p",
                            folder / "out") == crc
    assert (folder / "out").read_bytes() == target
    assert patchtools.apply(folder / "base", folder / "p",
                            check_only=True) == crc
    assert (folder / "base").read_bytes() == base
    assert patchtools.apply(folder / "base", folder / "p",
                            expect_crc=crc) == crc
    assert (folder / "base").read_bytes() == target


def test_checked_patch_names_its_base_and_target(pair):
    folder, base, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    data = (folder / "p").read_bytes()
    info = patchtools.peek_header(data[:48])
    assert info.checked
    assert (info.base_length, info.base_crc) == (len(base), zlib.crc32(base))
    assert (info.target_length, info.target_crc) == (len(target),
                                                      zlib.crc32(target))
    rebuilt = bytearray(base[:len(target)].ljust(len(target), b"\0"))
    assert list(patchtools.records(folder / "p")) == list(
        patchtools.records(data))
    for record in patchtools.records(data):
        rebuilt[record.offset:record.offset + len(record.data)] = record.data
    assert bytes(rebuilt) == target
    # Another base is found out, in place before the base is touched.
    (folder / "other").write_bytes(b"x" + base[1:])
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply(folder / "other", folder / "p")
    assert caught.value.code == patchtools.E_NOT_BASE
    assert caught.value.filename == folder / "other"
    assert (folder / "other").read_bytes() == b"x" + base[1:]
    # One partly patched (a byte that a record rewrites) is completed with
    # resume=True, which the journal would have allowed by itself.
    (folder / "partly").write_bytes(base[:100] + b"\1" + base[101:])
    crc = patchtools.apply(folder / "partly", folder / "p", resume=True,
                           journal=folder / "journal")
    assert (crc, crc.already_target) == (zlib.crc32(target), False)
    assert (folder / "partly").read_bytes() == target
    assert not (folder / "journal").exists()
    again = patchtools.apply(folder / "partly", folder / "p")
    assert (again, again.already_target) == (crc, True)


def test_a_base_attached_to_a_loop_device_needs_force(pair):
    folder, base, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    attached = subprocess.run(["losetup", "-f", "--show", folder / "base"],
                              capture_output=True)
    if attached.returncode != 0:
        pytest.skip("cannot attach a loop device here: %s"
                    % attached.stderr.decode().strip())
    device = attached.stdout.decode().strip()
    try:
        with pytest.raises(patchtools.PatchError) as caught:
            patchtools.apply(folder / "base", folder / "p")
        assert caught.value.code == patchtools.E_UNSUITABLE
        assert "is attached to %s" % device in str(caught.value)
        assert (folder / "base").read_bytes() == base
        assert patchtools.apply(folder / "base", folder / "p",
                                force=True) == zlib.crc32(target)
        assert (folder / "base").read_bytes() == target
    finally:
        subprocess.run(["losetup", "-d", device])


@pytest.mark.parametrize("extra", ["output", "check_only"])
def test_a_journal_is_only_for_a_run_in_place(pair, extra):
    # As patchapply's usage error: refused before anything is opened.
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    options = ({"output": folder / "out"} if extra == "output"
               else {"check_only": True})
    with pytest.raises(patchtools.PatchError) as caught:
        patchtools.apply(folder / "base", folder / "p",
                         journal=folder / "journal", **options)
    assert caught.value.code == patchtools.E_ARGUMENT
    assert not (folder / "journal").exists()
    assert not (folder / "out").exists()
    assert (folder / "base").read_bytes() == base


@pytest.mark.parametrize("cut", [5, 30, 60, 1000])
def test_a_damaged_patch_changes_nothing(pair, cut):
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    (folder / "cut").write_bytes((folder / "p").read_bytes()[:cut])
    for output in (None, folder / "out"):
        with pytest.raises(patchtools.PatchError) as caught:
            patchtools.apply(folder / "base", folder / "cut", output)
        assert caught.value.code == patchtools.E_DAMAGED
        assert caught.value.filename == folder / "cut"
        assert (folder / "base").read_bytes() == base
        assert not (folder / "out").exists()
    assert sorted(os.listdir(folder)) == ["base", "cut", "p", "target"]
    with pytest.raises(patchtools.PatchError) as caught:
        list(patchtools.records(folder / "cut"))
    assert caught.value.filename == folder / "cut"


def _missing_base(folder):
    patchtools.make(folder / "target", folder / "base", folder / "p")
    patchtools.apply(folder / "absent", folder / "p", folder / "out")


def _wrong_base(folder):
    patchtools.make(folder / "target", folder / "base", folder / "p",
                    checked=True)
    (folder / "other").write_bytes(b"not the base")
    patchtools.apply(folder / "other", folder / "p", folder / "out")


def _unexpected_crc(folder):
    patchtools.make(folder / "target", folder / "base", folder / "p")
    patchtools.apply(folder / "base", folder / "p", expect_crc=1)


def _patch_over_a_non_patch(folder):
    (folder / "notes").write_bytes(b"not a patch\n")
    patchtools.make(folder / "target", folder / "base", folder / "notes")


def _missing_target(folder):
    patchtools.make(folder / "absent", folder / "base", folder / "p")


@pytest.mark.parametrize("run, code, name, number, words", [
    (_missing_base, patchtools.E_SYSTEM, "absent", errno.ENOENT,
     os.strerror(errno.ENOENT)),
    (_wrong_base, patchtools.E_NOT_BASE, "other", None, "is not the base"),
    (_unexpected_crc, patchtools.E_EXPECTED_CRC, None, None,
     "not the expected 00000001"),
    (_patch_over_a_non_patch, patchtools.E_UNSUITABLE, "notes", None,
     "notes"),
    (_missing_target, patchtools.E_SYSTEM, "absent", errno.ENOENT,
     "cannot open"),
])
def test_file_failures_carry_code_file_errno_and_the_programs_words(
        pair, run, code, name, number, words):
    folder, base, _ = pair
    with pytest.raises(patchtools.PatchError) as caught:
        run(folder)
    assert caught.value.code == code
    assert caught.value.filename == (name and folder / name)
    assert caught.value.errno == number
    assert words in str(caught.value)
    assert not caught.value.partly_patched
    assert (folder / "base").read_bytes() == base
    assert not (folder / "out").exists()


@pytest.mark.parametrize("run", [
    lambda folder: patchtools.apply(folder / "a\nb", folder / "base"),
    lambda folder: patchtools.make(folder / "a\nb", folder / "base",
                                   folder / "p"),
])
def test_a_name_with_a_line_feed_stays_on_one_line(pair, run):
    folder, _, _ = pair
    with pytest.raises(patchtools.PatchError) as caught:
        run(folder)
    assert caught.value.filename == folder / "a\nb"
    assert "'$'\\n''b': " in str(caught.value)
    assert "\n" not in str(caught.value)


def test_make_replaces_a_non_patch_when_forced(pair):
    folder, _, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    (folder / "notes").write_bytes(b"not a patch\n")
    crc = patchtools.make(folder / "target", folder / "base", folder / "notes",
                          force=True)
    assert crc == zlib.crc32(target)
    assert (folder / "notes").read_bytes() == (folder / "p").read_bytes()


@pytest.mark.parametrize("form", ["make", "apply", "apply a stream"])
def test_progress_gets_rising_percentages(pair, form):
    folder, _, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    seen = []
    if form == "make":
        patchtools.make(folder / "target", folder / "base", folder / "q",
                        progress=seen.append)
    elif form == "apply":
        patchtools.apply(folder / "base", folder / "p", folder / "out",
                         progress=seen.append)
    else:
        with open(folder / "p", "rb") as patch:
            patchtools.apply(folder / "base", patch, folder / "out",
                             progress=seen.append)
    assert seen and all(type(percent) is int for percent in seen)
    assert seen == sorted(seen)
    assert 0 <= seen[0] and seen[-1] <= 100


def test_calls_in_two_threads_run_at_the_same_time(pair):
    # The apply waits in its progress callback until the make in another
    # thread reports progress too: both must be inside the library at once.
    folder, base, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    apply_inside, make_inside = threading.Event(), threading.Event()
    met, errors = [], []

    def apply_progress(percent):
        apply_inside.set()
        if not met:
            met.append(make_inside.wait(20))

    def make_progress(percent):
        make_inside.set()

    def run(call):
        try:
            call()
        except BaseException as error:  # carried to the test's thread
            errors.append(error)

    applying = threading.Thread(target=run, args=(lambda: patchtools.apply(
        folder / "base", folder / "p", folder / "out", progress=apply_progress),))
    applying.start()
    assert apply_inside.wait(20)
    making = threading.Thread(target=run, args=(lambda: patchtools.make(
        folder / "target", folder / "base", folder / "q", progress=make_progress),))
    making.start()
    applying.join(60)
    making.join(60)
    assert not errors
    assert met == [True]
    assert (folder / "out").read_bytes() == target
    assert (folder / "q").read_bytes() == (folder / "p").read_bytes()


def test_an_exception_in_progress_is_raised_after_the_run(pair):
    folder, _, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    calls = []

    def progress(percent):
        calls.append(percent)
        raise KeyboardInterrupt

    # The run cannot be stopped from there: it completes, then the
    # exception comes out of the call.
    with pytest.raises(KeyboardInterrupt):
        patchtools.apply(folder / "base", folder / "p", folder / "out",
                         progress=progress)
    assert len(calls) == 1
    assert (folder / "out").read_bytes() == target
    with pytest.raises(KeyboardInterrupt):
        patchtools.make(folder / "target", folder / "base", folder / "q",
                        progress=progress)
    assert (folder / "q").read_bytes() == (folder / "p").read_bytes()


def test_applier_takes_bytes_in_any_pieces(pair):
    folder, base, target = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")
    patch = (folder / "p").read_bytes()
    for size in (1, 7, 4096):
        out = bytearray()

        def write(offset, data):
            out[offset:offset + len(data)] = data

        identities, done = [], []
        applier = patchtools.Applier(
            read=lambda offset, n: base[offset:offset + n], write=write,
            identity=identities.append,
            progress=lambda final, total: done.append(final), window=4096)
        for at in range(0, len(patch), size):
            applier.feed(patch[at:at + size])
        assert applier.finish() == zlib.crc32(target)
        assert bytes(out) == target
        assert [info.target_length for info in identities] == [len(target)]
        assert applier.info.target_length == len(target)
        assert done == sorted(done)


def test_an_exception_in_a_callback_stops_it_and_is_carried(pair):
    folder, base, _ = pair
    patchtools.make(folder / "target", folder / "base", folder / "p")

    def write(offset, data):
        raise OSError(28, "No space left on device")

    applier = patchtools.Applier(read=lambda o, n: base[o:o + n], write=write)
    with pytest.raises(patchtools.PatchError) as caught:
        applier.feed((folder / "p").read_bytes())
        applier.finish()
    assert caught.value.code == patchtools.E_WRITE
    assert isinstance(caught.value.reason, OSError)
    refusing = patchtools.Applier(read=lambda o, n: b"", write=write,
                                  identity=lambda info: False)
    with pytest.raises(patchtools.PatchError) as caught:
        refusing.feed((folder / "p").read_bytes())
    assert caught.value.code == patchtools.E_REFUSED


def test_crc32_and_version():
    assert patchtools.crc32(b"123456789") == 0xCBF43926
    assert patchtools.version() == "1.1.0"
