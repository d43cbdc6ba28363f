"""Shared helpers for the end-to-end tests: where the programs are, how to
run them, and a temporary folder per test.

PATCHTOOLS_BIN         folder of the built programs (set by CTest)
PATCHTOOLS_EXE_SUFFIX  ".exe" for the Windows build
PATCHTOOLS_RUNNER      a program to run them through, e.g. "wine"
PATCHTOOLS_SANITIZED   "1" when the programs are built with sanitizers
PATCHTOOLS_EMULATED    "1" in runs that are slow and repeat another's: another
                       CPU's programs under qemu-user, the 64-bit Windows
                       programs under Wine (the 32-bit ones run every case)
"""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
import zlib

BIN = os.environ.get("PATCHTOOLS_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SUFFIX = os.environ.get("PATCHTOOLS_EXE_SUFFIX", "")
RUNNER = shlex.split(os.environ.get("PATCHTOOLS_RUNNER", ""))
UNDER_WINE = any("wine" in os.path.basename(part) for part in RUNNER)
SANITIZED = os.environ.get("PATCHTOOLS_SANITIZED") == "1"
EMULATED = os.environ.get("PATCHTOOLS_EMULATED") == "1"


def program(name):
    return os.path.join(BIN, name + SUFFIX)


def run(name, *args, raw=False, **kwargs):
    """Runs one program; returns the CompletedProcess with bytes stdout/stderr.

    A Windows program writes its console output in text mode, each "\n" as
    "\r\n"; that is turned back, so that the tests compare the same text on
    every platform. `raw` keeps the bytes as they came."""
    command = RUNNER + [program(name)] + [str(a) for a in args]
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 600)
    result = subprocess.run(command, **kwargs)
    # Now and then, on a loaded machine, Wine ends a program that it never
    # started with status 1 and not a word (its own messages are off). These
    # programs never fail without a line on stderr, so such a run is tried
    # once more: one with no input, or whose input (`input`) is given anew
    # in full; not one that read from a stream it may have consumed.
    if (UNDER_WINE and result.returncode == 1 and not result.stdout and not result.stderr
            and kwargs["stdout"] == subprocess.PIPE and kwargs["stderr"] == subprocess.PIPE
            and "stdin" not in kwargs):
        result = subprocess.run(command, **kwargs)
    if UNDER_WINE and not raw:
        for stream in ("stdout", "stderr"):
            text = getattr(result, stream)
            if isinstance(text, bytes):
                setattr(result, stream, text.replace(b"\r\n", b"\n"))
    return result


def crc32_of_file(path):
    crc = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return crc
            crc = zlib.crc32(chunk, crc)


def descriptor_position(pid, path, access):
    """The position of the process's descriptor on `path` opened with
    `access` (os.O_RDONLY, os.O_RDWR), from /proc; None while it has none."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            if os.readlink(os.path.join(fd_dir, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
            if int(fields["flags"], 8) & os.O_ACCMODE == access:
                return int(fields["pos"])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def files_equal(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def posix_only(reason):
    """Skips a test in the run under Wine, saying why."""
    return unittest.skipIf(UNDER_WINE, "POSIX only: " + reason)


def not_sanitized(reason):
    """Skips a test in the sanitizer build: for tests that pass gigabytes
    through code that the other tests already run on small files."""
    return unittest.skipIf(SANITIZED, "too slow with sanitizers: " + reason)


def not_emulated(reason):
    """Skips a test in the PATCHTOOLS_EMULATED runs, where a program starts
    or runs several times slower: for tests that pass gigabytes through code
    that the other tests already run on small files."""
    return unittest.skipIf(EMULATED, "too slow under emulation: " + reason)


def windows_only(reason):
    """Runs a test only in the run under Wine, saying why elsewhere."""
    return unittest.skipUnless(UNDER_WINE, "Windows only: " + reason)


class TempDirTest(unittest.TestCase):
    """Gives each test a folder of its own, removed even when the test fails."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="patchtools-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def sparse(self, name, size, writes=()):
        """A sparse file of `size` bytes, with (position, data) written in it
        (a write may lengthen it)."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.truncate(size)
            for position, data in writes:
                f.seek(position)
                f.write(data)
        return path

    def allocated(self, name, size, writes=()):
        """A file of `size` zero bytes with its space allocated but never
        written (fallocate): made in no time, yet the programs read it as
        data, not as a hole, which is what a test of a long run needs."""
        path = self.sparse(name, 0)
        with open(path, "r+b") as f:
            os.posix_fallocate(f.fileno(), 0, size)
            for position, data in writes:
                f.seek(position)
                f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


BLOCK = 65536  # the unit of the maker's comparison
KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

# The last line of patchapply's output, as stdout ends with it.
RESULT = re.compile(rb"\rDone\. Result crc32=([0-9A-F]{8})   \n\Z")


def edited(data, positions, mask):
    """A copy of data with the bytes at positions XORed with mask."""
    out = bytearray(data)
    for p in positions:
        out[p] ^= mask
    return bytes(out)


def u64(value):
    return value.to_bytes(8, "little")


def record(offset, data, code=None):
    """One record; `code` overrides the length code written before the data."""
    if code is None:
        assert 1 <= len(data) <= 256
        code = len(data) % 256
    return u64(offset) + bytes([code]) + bytes(data)


def patch_bytes(target_length, records):
    """A patch: the header, then (offset, data) records."""
    return u64(target_length) + b"".join(record(offset, data) for offset, data in records)


def limit_file_size(limit):
    """For preexec_fn: writes at or past `limit` fail with EFBIG instead of
    the process being killed by SIGXFSZ."""
    import resource
    import signal

    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def parse_patch(patch):
    """(target length, [(offset, data)]) of a whole, sound patch."""
    import struct
    length, = struct.unpack_from("<Q", patch)
    records = []
    p = 8
    while p < len(patch):
        offset, code = struct.unpack_from("<QB", patch, p)
        n = code or 256
        records.append((offset, patch[p + 9:p + 9 + n]))
        assert len(records[-1][1]) == n, "record cut short"
        p += 9 + n
    return length, records
