"""The C example of docs/library.md, built against the library: it applies
a patch streamed on its standard input, into a new file and in place; and
the document shows exactly the source that is built."""
import os
import subprocess
import zlib

import pytest

import patchtools

EXAMPLE = os.environ.get("PATCHTOOLS_EXAMPLE")
DOCS = os.environ.get("PATCHTOOLS_DOCS")


@pytest.mark.skipif(not EXAMPLE, reason="the example was not built")
def test_example_applies_a_patch_from_standard_input(tmp_path):
    base = bytes(range(256)) * 3000
    target = bytearray(base)
    target[1000:1010] = b"0123456789"
    target[700000:] = b"new end"
    (tmp_path / "base").write_bytes(base)
    (tmp_path / "target").write_bytes(bytes(target))
    patchtools.make(tmp_path / "target", tmp_path / "base", tmp_path / "p")
    patch = (tmp_path / "p").read_bytes()
    expected = "crc32=%08X\n" % zlib.crc32(target)
    run = subprocess.run([EXAMPLE, tmp_path / "base", tmp_path / "out"],
                         input=patch, capture_output=True, check=True)
    assert run.stdout.decode() == expected
    assert b"100%" in run.stderr
    assert (tmp_path / "out").read_bytes() == target
    run = subprocess.run([EXAMPLE, "--in-place", tmp_path / "base"],
                         input=patch, capture_output=True, check=True)
    assert run.stdout.decode() == expected
    assert (tmp_path / "base").read_bytes() == target
    # A patch cut inside a record: refused with the library's words.
    run = subprocess.run([EXAMPLE, tmp_path / "base", tmp_path / "out2"],
                         input=patch[:20], capture_output=True)
    assert run.returncode == 1
    assert b"the patch is cut short" in run.stderr


@pytest.mark.skipif(not DOCS, reason="PATCHTOOLS_DOCS not set")
@pytest.mark.parametrize("example, fence", [("apply_stdin.c", "c"),
                                            ("patch_files.py", "python")])
def test_the_document_shows_the_example_that_is_run(example, fence):
    with open(os.path.join(DOCS, "examples", example)) as f:
        source = f.read()
    with open(os.path.join(DOCS, "library.md")) as f:
        document = f.read()
    assert "```%s\n" % fence + source + "```\n" in document
