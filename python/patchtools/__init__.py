"""Making, applying and reading byte-level patches, over libpatchtools.

    import patchtools
    crc = patchtools.make("new.img", "old.img", "upd.pat")
    patchtools.apply("old.img", "upd.pat", expect_crc=crc)
    patch = patchtools.make_bytes(b"new bytes", b"old bytes")
    assert patchtools.apply_bytes(b"old bytes", patch) == b"new bytes"
    for record in patchtools.records(patch):
        print(record.offset, record.data)

apply() and make() work on files, as the patchapply and patchmake
programs do (the library's pt_apply_file and pt_make_file), or on file
objects; apply_bytes() and make_bytes() take and give bytes; Applier takes
a patch's bytes as they come (from a socket, a decompressor) and reads and
writes through the callables it is given. Every failure raises PatchError,
which carries the library's code, the file it concerns and the system's
error number.

The module calls the C library, libpatchtools.so.0, through ctypes: nothing
to build. It loads the copy that PATCHTOOLS_LIBRARY names, if set; else
the first found of: one beside the module, one in the source tree's build
folders (build, build-release) when the module is run from the tree, one
under the prefix the module was installed in (PREFIX/lib and
PREFIX/lib/MULTIARCH), and the one the system's loader finds
(LD_LIBRARY_PATH, ldconfig's folders). An ImportError names the places
looked in when there is none.
"""

import ctypes
import io
import os
import sys
import sysconfig
import tempfile
import threading
from typing import (IO, Any, Callable, Dict, Iterator, List, NamedTuple,
                    Optional, Tuple, Union)

__all__ = [
    "AppliedCrc", "Applier", "PatchError", "PatchInfo", "Record", "apply",
    "apply_bytes", "crc32", "make", "make_bytes", "peek_header", "records",
    "version",
]

_SONAME = "libpatchtools.so.0"

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
BytesLike = Union[bytes, bytearray, memoryview]


def _places() -> List[Tuple[str, List[str]]]:
    """Where a copy of the library is looked for, in order: what each place
    is, for the message when none is found, and its folders."""
    here = os.path.dirname(os.path.abspath(__file__))
    places = [("beside the module", [here])]
    parent = os.path.dirname(here)
    # Run from the source tree: python/patchtools, beside the presets'
    # build folders.
    source = os.path.dirname(parent)
    if (os.path.basename(parent) == "python" and
            os.path.isfile(os.path.join(source, "CMakePresets.json"))):
        places.append(("in the build tree", [
            os.path.join(source, folder) for folder in ("build",
                                                        "build-release")]))
    # Installed: PREFIX/lib/python3/dist-packages/patchtools (as make install
    # and the Debian package put it) or PREFIX/lib/pythonX.Y/site-packages.
    if (os.path.basename(parent) in ("dist-packages", "site-packages") and
            os.path.basename(os.path.dirname(parent)).startswith("python")):
        libdir = os.path.dirname(os.path.dirname(parent))
        folders = [libdir]
        multiarch = (getattr(sys.implementation, "_multiarch", None) or
                     sysconfig.get_config_var("MULTIARCH"))
        if multiarch:
            folders.append(os.path.join(libdir, multiarch))
        folders.append(os.path.join(os.path.dirname(libdir), "lib64"))
        places.append(("under the prefix it was installed in", folders))
    return places


def _load() -> ctypes.CDLL:
    named = os.environ.get("PATCHTOOLS_LIBRARY")
    if named:
        try:
            return ctypes.CDLL(named)
        except OSError as error:
            raise ImportError(
                "patchtools: cannot load the library that PATCHTOOLS_LIBRARY "
                "names, %s: %s" % (named, error), name=__name__) from None
    failures = []
    looked = []
    for what, folders in _places():
        looked.append("%s (%s)" % (what, ", ".join(folders)))
        for folder in folders:
            path = os.path.join(folder, _SONAME)
            if os.path.isfile(path):
                try:
                    return ctypes.CDLL(path)
                except OSError as error:  # another CPU's build, say
                    failures.append(str(error))
    try:
        return ctypes.CDLL(_SONAME)
    except OSError as error:
        failures.append(str(error))
    looked.append("where the system's loader looks (LD_LIBRARY_PATH, "
                  "ldconfig's folders)")
    raise ImportError(
        "patchtools: cannot find %s, the C library this module calls. Looked "
        "%s. Install the library (make install, or the libpatchtools0 "
        "package), or set PATCHTOOLS_LIBRARY to the path of a copy. (%s)"
        % (_SONAME, "; ".join(looked), "; ".join(failures)),
        name=__name__) from None


_lib = _load()

_u64 = ctypes.c_uint64
_size = ctypes.c_size_t
_READ = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _u64, ctypes.c_void_p,
                         _size, ctypes.POINTER(_size))
_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _u64, ctypes.c_void_p,
                          _size)
_SET_LENGTH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _u64)
_SYNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_CHECKPOINT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _u64, _u64)


class _PatchInfo(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("checked", ctypes.c_int),
                ("target_length", _u64), ("header_length", _u64),
                ("base_length", _u64), ("base_crc", ctypes.c_uint32),
                ("target_crc", ctypes.c_uint32)]


_IDENTITY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p,
                             ctypes.POINTER(_PatchInfo))


class _TargetOps(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("read", _READ), ("write", _WRITE),
                ("set_length", _SET_LENGTH), ("sync", _SYNC),
                ("checkpoint", _CHECKPOINT), ("identity", _IDENTITY)]


class _ApplyOptions(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("flags", ctypes.c_uint),
                ("checkpoint_bytes", _u64), ("checkpoint_records", _u64),
                ("resume_offset", _u64)]


class _MakeOptions(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("flags", ctypes.c_uint),
                ("target_length", _u64), ("base_length", _u64),
                ("base_crc", ctypes.c_uint32), ("target_crc", ctypes.c_uint32)]


class _Record(ctypes.Structure):
    _fields_ = [("offset", _u64), ("length", _size),
                ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("patch_offset", _u64)]


_MAKE_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                               _size)

_MESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_FILE_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint)


class _FileOptions(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("flags", ctypes.c_uint),
                ("expected_crc", ctypes.c_uint32),
                ("journal", ctypes.c_char_p), ("user", ctypes.c_void_p),
                ("message", _MESSAGE), ("progress", _FILE_PROGRESS)]


class _FileResult(ctypes.Structure):
    _fields_ = [("struct_size", _size), ("facts", ctypes.c_uint),
                ("crc", ctypes.c_uint32), ("file", ctypes.c_int),
                ("name", ctypes.c_char_p), ("system_error", ctypes.c_int)]


_vp = ctypes.c_void_p
for _name, _res, _args in [
        ("pt_version", ctypes.c_char_p, []),
        ("pt_strerror", ctypes.c_char_p, [ctypes.c_int]),
        ("pt_crc32", ctypes.c_uint32, [ctypes.c_uint32, ctypes.c_char_p, _size]),
        ("pt_peek_header", ctypes.c_int,
         [ctypes.c_char_p, _size, ctypes.POINTER(_PatchInfo)]),
        ("pt_applier_size", _size, []),
        ("pt_applier_init", ctypes.c_int,
         [_vp, _size, ctypes.POINTER(_TargetOps), _vp,
          ctypes.POINTER(_ApplyOptions), ctypes.POINTER(_vp)]),
        ("pt_feed", ctypes.c_int, [_vp, ctypes.c_char_p, _size,
                                   ctypes.POINTER(_size)]),
        ("pt_finish", ctypes.c_int, [_vp, ctypes.POINTER(ctypes.c_uint32)]),
        ("pt_progress", ctypes.c_int,
         [_vp, ctypes.POINTER(_u64), ctypes.POINTER(_u64),
          ctypes.POINTER(_u64)]),
        ("pt_applier_info", ctypes.c_int, [_vp, ctypes.POINTER(_PatchInfo)]),
        ("pt_records_size", _size, []),
        ("pt_records_init", ctypes.c_int,
         [_vp, _size, ctypes.c_char_p, _size, ctypes.POINTER(_vp)]),
        ("pt_records_next", ctypes.c_int, [_vp, ctypes.POINTER(_Record)]),
        ("pt_records_info", ctypes.c_int, [_vp, ctypes.POINTER(_PatchInfo)]),
        ("pt_maker_size", _size, []),
        ("pt_maker_init", ctypes.c_int,
         [_vp, _size, ctypes.POINTER(_MakeOptions), _MAKE_WRITE, _vp,
          ctypes.POINTER(_vp)]),
        ("pt_make_feed", ctypes.c_int,
         [_vp, ctypes.c_char_p, _size, ctypes.c_char_p, _size]),
        ("pt_make_finish", ctypes.c_int, [_vp, ctypes.POINTER(ctypes.c_uint32)]),
        ("pt_apply_file", ctypes.c_int,
         [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
          ctypes.POINTER(_FileOptions), ctypes.POINTER(_FileResult)]),
        ("pt_make_file", ctypes.c_int,
         [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
          ctypes.POINTER(_FileOptions), ctypes.POINTER(_FileResult)]),
]:
    _function = getattr(_lib, _name)
    _function.restype = _res
    _function.argtypes = _args

# The codes of patchtools.h.
OK, END = 0, 1
E_ARGUMENT, E_MEMORY, E_STRUCT, E_STATE = -1, -2, -3, -4
E_HEADER, E_TRUNCATED, E_ORDER, E_RANGE = -10, -11, -12, -13
E_SIGNATURE, E_ENVELOPE, E_UNSUPPORTED, E_TRAILER = -14, -15, -16, -17
E_TRAILING, E_NOT_CHECKED = -18, -19
E_BASE_SHORT, E_TARGET_CRC, E_REFUSED = -30, -31, -32
E_READ, E_WRITE, E_SET_LENGTH, E_SYNC, E_CHECKPOINT = -40, -41, -42, -43, -44
E_INPUT_LENGTH, E_INPUT_CRC = -50, -51
E_SYSTEM, E_NOT_BASE, E_EXPECTED_CRC, E_DAMAGED = -60, -61, -62, -63
E_CHANGED, E_UNSUITABLE = -64, -65

IN_PLACE, CHECK_ONLY, NO_CRC, REQUIRE_CHECKED = 1, 2, 4, 8
MAKE_CHECKED = 1

# pt_apply_file's and pt_make_file's flags, facts and operands.
FILE_CHECK_ONLY, FILE_EXPECT_CRC, FILE_RESUME = 1, 2, 4
FILE_CHECKED, FILE_FORCE, FILE_NO_CRC = 8, 16, 32
FILE_RESULT_CRC, FILE_ALREADY_TARGET, FILE_PARTLY_PATCHED = 1, 2, 4
FILE_NONE, FILE_BASE, FILE_PATCH, FILE_OUTPUT, FILE_JOURNAL, FILE_TARGET = \
    range(6)

# The file each code concerns, in apply() of a streamed patch.
_CONCERNS_BASE = {E_BASE_SHORT, E_TARGET_CRC, E_READ, E_REFUSED}
_CONCERNS_OUTPUT = {E_WRITE, E_SET_LENGTH, E_SYNC, E_CHECKPOINT}
# A patch's own faults. A patch file is checked whole before it is used and
# any of them is E_DAMAGED there; apply() and apply_bytes() say the same of
# a patch given as a stream or as bytes, the fault itself in the text.
_DAMAGE = {E_HEADER, E_TRUNCATED, E_ORDER, E_RANGE, E_SIGNATURE, E_ENVELOPE,
           E_UNSUPPORTED, E_TRAILER, E_TRAILING}
# A base too short for the patch, or (a checked patch's) another base.
_WRONG_BASE = {E_BASE_SHORT, E_TARGET_CRC}

# The library's lines are the programs' own; their options become this
# module's arguments.
_WORDS = [
    (", running the same command again completes it",
     ", calling apply() again as before completes it"),
    ("running the same patch again with --resume completes it",
     "applying the same patch again with resume=True completes it"),
    ("running the same patch again completes it",
     "applying the same patch again completes it"),
    ("(--force to do so anyway)", "(force=True to do so anyway)"),
    ("BASE and PATCH look swapped (the order is BASE PATCH [OUTPUT])",
     "the base and the patch look swapped (the order is apply(base, patch, "
     "output))"),
    ("--expect-crc ", "expect_crc "),
    ("(with --resume if", "(with resume=True if"),
    ("--resume applies the patch anyway", "resume=True applies the patch "
     "anyway"),
    ("(the operands are TARGET BASE PATCH; --force replaces it)",
     "(the arguments are make(target, base, patch); force=True replaces it)"),
    ("TARGET '", "target '"),
    ("BASE '", "base '"),
    ("the operands are TARGET BASE PATCH, the new version first",
     "the arguments are make(target, base, patch), the new version first"),
]


def _in_python_words(text: str) -> str:
    for program, module in _WORDS:
        text = text.replace(program, module)
    return text


class PatchError(Exception):
    """A failure: `code` is the library's (E_DAMAGED, E_SYSTEM, ...),
    `filename` the file it concerns, where there is one (as the caller named
    it), `errno` the system's error number where the system refused a call
    on that file (else None), `reason` the exception that a callback raised,
    if one did, and `partly_patched` True where apply() failed in place
    after changing the base (applying again completes it). The text is the
    library's line, in this module's words, where the library gave one."""

    partly_patched = False

    def __init__(self, code: int, filename: Optional[Any] = None,
                 message: Optional[str] = None,
                 reason: Optional[BaseException] = None,
                 errno: Optional[int] = None) -> None:
        self.code = code
        self.filename = filename
        self.reason = reason
        self.errno = errno
        if message is not None:
            # The library's line names its file itself.
            text = message
        else:
            text = _lib.pt_strerror(code).decode()
            if filename is not None:
                text = "%s: %s" % (os.fsdecode(filename), text)
        if reason is not None:
            text += ": %s" % reason
        super().__init__(text)


class PatchInfo(NamedTuple):
    """What a patch's header says: whether it is checked, the target's
    length, the header's own length, and for a checked patch the base's
    length and CRC-32 and the target's CRC-32 (0 otherwise)."""

    checked: bool
    target_length: int
    header_length: int
    base_length: int
    base_crc: int
    target_crc: int


class Record(NamedTuple):
    """One record: `data` is written at `offset` of the target; it starts
    at byte `patch_offset` of the patch."""

    offset: int
    data: bytes
    patch_offset: int


def _info(raw: _PatchInfo) -> PatchInfo:
    return PatchInfo(bool(raw.checked), raw.target_length, raw.header_length,
                     raw.base_length, raw.base_crc, raw.target_crc)


def _bytes(value: Any, what: str) -> bytes:
    """The bytes of any object that has them (bytes, bytearray, memoryview,
    array, a list of byte values); a str or a number, which bytes() would
    refuse or turn into zeros, is refused."""
    if isinstance(value, bytes):
        return value
    if not isinstance(value, (str, int, float)):
        try:
            return memoryview(value).tobytes()
        except TypeError:
            try:
                return bytes(value)
            except (TypeError, ValueError):
                pass
    raise TypeError("%s must be bytes, bytearray or memoryview, not %s"
                    % (what, type(value).__name__))


def _given_bytes(value: Any, what: str) -> bytes:
    """What a callback returned, which must be bytes, bytearray or a
    memoryview."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return memoryview(value).tobytes()
    raise TypeError("%s must return bytes, bytearray or memoryview, not %s"
                    % (what, type(value).__name__))


def version() -> str:
    """The C library's version, "1.1.0"."""
    return _lib.pt_version().decode()


def crc32(data: BytesLike, crc: int = 0) -> int:
    """The CRC-32 of zlib (and of patchapply's result line); `crc` is that
    of the bytes before, to go on from."""
    data = _bytes(data, "data")
    return _lib.pt_crc32(crc, data, len(data))


def peek_header(data: BytesLike) -> PatchInfo:
    """The PatchInfo of a patch's first bytes (at least 48, or all of it);
    raises PatchError (E_HEADER, E_SIGNATURE, ...)."""
    data = _bytes(data, "data")
    raw = _PatchInfo(struct_size=ctypes.sizeof(_PatchInfo))
    status = _lib.pt_peek_header(data, len(data), ctypes.byref(raw))
    if status != OK:
        raise PatchError(status)
    return _info(raw)


def records(patch: Union[Path, BytesLike]) -> Iterator[Record]:
    """The records of a patch, given as bytes or by its path, each checked
    as the applier checks it; a checked patch's trailer is checked at the
    end. The whole patch is held in memory."""
    filename = None
    if isinstance(patch, (str, os.PathLike)):
        filename = patch
        with open(patch, "rb") as f:
            patch = f.read()
    data = _bytes(patch, "patch")
    memory = ctypes.create_string_buffer(_lib.pt_records_size())
    handle = _vp()
    status = _lib.pt_records_init(memory, len(memory), data, len(data),
                                  ctypes.byref(handle))
    if status != OK:
        raise PatchError(status, filename)
    record = _Record()
    while True:
        status = _lib.pt_records_next(handle, ctypes.byref(record))
        if status == END:
            return
        if status != OK:
            raise PatchError(status, filename)
        yield Record(record.offset, ctypes.string_at(record.data,
                                                     record.length),
                     record.patch_offset)


class Applier:
    """Applies a patch whose bytes come in pieces: feed() each, then
    finish(), which returns the result's CRC-32.

    read(offset, n) returns up to n bytes of the base (fewer only at its
    end) as bytes, bytearray or memoryview (anything else: TypeError);
    write(offset, data) writes bytes of the result; set_length(n), sync()
    and checkpoint(patch_offset, target_offset) as in patchtools.h;
    identity(info) sees the PatchInfo before anything is read or written
    and returns False to refuse the patch. A callback that returns False
    (or raises) stops the applier: PatchError with E_READ, E_WRITE, ...,
    and the exception as its `reason`. progress(done, total) is called
    after each piece, and once more at the end, with the result's bytes
    that are final.

    Durable checkpoints: with checkpoint_bytes (or checkpoint_records)
    nonzero, the applier stops after the record that brings that many
    patch bytes (records) since the last checkpoint, calls sync() and then
    checkpoint(patch_offset, target_offset): keep patch_offset. After an
    interruption a new Applier in place with resume_offset=patch_offset is
    fed the whole patch again from its first byte; the records that end
    there or before are checked but not written again.
    """

    def __init__(self, read: Optional[Callable[[int, int], BytesLike]] = None,
                 write: Optional[Callable[[int, bytes], Any]] = None,
                 set_length: Optional[Callable[[int], Any]] = None,
                 sync: Optional[Callable[[], Any]] = None,
                 checkpoint: Optional[Callable[[int, int], Any]] = None,
                 identity: Optional[Callable[[PatchInfo], Any]] = None,
                 progress: Optional[Callable[[int, int], Any]] = None,
                 in_place: bool = False, check_only: bool = False,
                 crc: bool = True, require_checked: bool = False,
                 window: int = 1 << 20, *, checkpoint_bytes: int = 0,
                 checkpoint_records: int = 0,
                 resume_offset: int = 0) -> None:
        self._callables = (read, write, set_length, sync, checkpoint,
                           identity)
        self._progress = progress
        self._raised: Optional[BaseException] = None
        self._refused: Optional[TypeError] = None
        ops = _TargetOps(struct_size=ctypes.sizeof(_TargetOps))
        if read is not None:
            ops.read = _READ(self._read)
        if write is not None:
            ops.write = _WRITE(self._write)
        if set_length is not None:
            ops.set_length = _SET_LENGTH(
                lambda user, length: self._call(set_length, length))
        if sync is not None:
            ops.sync = _SYNC(lambda user: self._call(sync))
        if checkpoint is not None:
            ops.checkpoint = _CHECKPOINT(
                lambda user, p, t: self._call(checkpoint, p, t))
        if identity is not None:
            ops.identity = _IDENTITY(self._identity)
        self._ops = ops  # the callbacks live as long as the applier
        flags = ((IN_PLACE if in_place else 0) |
                 (CHECK_ONLY if check_only else 0) |
                 (0 if crc else NO_CRC) |
                 (REQUIRE_CHECKED if require_checked else 0))
        options = _ApplyOptions(ctypes.sizeof(_ApplyOptions), flags,
                                checkpoint_bytes, checkpoint_records,
                                resume_offset)
        self._memory = ctypes.create_string_buffer(_lib.pt_applier_size() +
                                                   window)
        self._handle = _vp()
        self._check(_lib.pt_applier_init(self._memory, len(self._memory),
                                         ctypes.byref(ops), None,
                                         ctypes.byref(options),
                                         ctypes.byref(self._handle)))

    def _call(self, function: Callable[..., Any], *args: Any) -> int:
        try:
            result = function(*args)
        except Exception as error:  # carried out of the C call, raised there
            self._raised = error
            return 1
        return 1 if result is False else 0

    def _read(self, user: Any, offset: int, buf: int, n: int,
              got: Any) -> int:
        try:
            data = self._callables[0](offset, n)
        except Exception as error:
            self._raised = error
            return 1
        try:
            data = _given_bytes(data, "read")
        except TypeError as error:
            self._refused = error
            return 1
        if len(data) > n:
            self._raised = ValueError("read gave %d bytes, more than the %d "
                                      "asked for" % (len(data), n))
            return 1
        ctypes.memmove(buf, data, len(data))
        got[0] = len(data)
        return 0

    def _write(self, user: Any, offset: int, data: int, n: int) -> int:
        return self._call(self._callables[1], offset,
                          ctypes.string_at(data, n))

    def _identity(self, user: Any, info: Any) -> int:
        return self._call(self._callables[5], _info(info.contents))

    def _check(self, status: int) -> None:
        if status != OK:
            raised, self._raised = self._raised, None
            refused, self._refused = self._refused, None
            error = PatchError(status, reason=raised)
            if refused is not None:
                raise refused from error
            raise error

    def feed(self, data: BytesLike) -> None:
        """Takes the next piece of the patch, of any size; raises
        PatchError at the first fault."""
        data = _bytes(data, "data")
        self._check(_lib.pt_feed(self._handle, data, len(data), None))
        self._report()

    def finish(self) -> int:
        """The patch has ended: completes the result, sets its length and
        syncs it. Returns the result's CRC-32 (0 with crc=False)."""
        crc = ctypes.c_uint32()
        self._check(_lib.pt_finish(self._handle, ctypes.byref(crc)))
        self._report()
        return crc.value

    def _report(self) -> None:
        if self._progress is not None:
            _, done, total = self.progress()
            self._progress(done, total)

    def progress(self) -> Tuple[int, int, int]:
        """(patch bytes taken, result bytes final, target length)."""
        values = [_u64(), _u64(), _u64()]
        _lib.pt_progress(self._handle, *[ctypes.byref(v) for v in values])
        return values[0].value, values[1].value, values[2].value

    @property
    def info(self) -> PatchInfo:
        """The patch's PatchInfo, once its header has come."""
        raw = _PatchInfo(struct_size=ctypes.sizeof(_PatchInfo))
        self._check(_lib.pt_applier_info(self._handle, ctypes.byref(raw)))
        return _info(raw)


_PIECE = 1 << 20


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


def _name_of(stream: Any) -> Optional[Any]:
    """The name a file object was opened with, where it has one."""
    name = getattr(stream, "name", None)
    return name if _is_path(name) else None


class _FileCall:
    """One pt_apply_file or pt_make_file call: its options, the callbacks
    that keep the library's last line and the caller's progress, and the
    result turned into a return value or a PatchError."""

    # Each file call has its own memory, so threads may make them at once
    # (ctypes lets go of the GIL for the call); only a call from inside
    # another in the same thread is refused.
    _inside = threading.local()

    def __init__(self, flags: int, progress: Optional[Callable[[int], Any]],
                 operands: Dict[int, Any]) -> None:
        self._progress = progress
        self._operands = operands
        self._message: Optional[str] = None
        self._raised: Optional[BaseException] = None
        self.options = _FileOptions(struct_size=ctypes.sizeof(_FileOptions),
                                    flags=flags)
        self.options.message = _MESSAGE(self._keep_message)
        if progress is not None:
            self.options.progress = _FILE_PROGRESS(self._call_progress)
        self.result = _FileResult(struct_size=ctypes.sizeof(_FileResult))

    def _keep_message(self, user: Any, text: bytes) -> None:
        self._message = _in_python_words(os.fsdecode(text))

    def _call_progress(self, user: Any, percent: int) -> None:
        if self._raised is not None:
            return
        try:
            self._progress(int(percent))
        except BaseException as error:  # raised again once the call returns
            self._raised = error

    def run(self, function: Any, *names: Optional[bytes]) -> _FileResult:
        if getattr(self._inside, "busy", False):
            raise RuntimeError("apply() and make() cannot be called from "
                               "their own progress callback")
        self._inside.busy = True
        try:
            status = function(*names, ctypes.byref(self.options),
                              ctypes.byref(self.result))
        finally:
            self._inside.busy = False
        failure = None if status == OK else self._error(status)
        if self._raised is not None:
            raised, self._raised = self._raised, None
            if failure is not None:
                raised.__context__ = failure
            raise raised
        if failure is not None:
            raise failure
        return self.result

    def _error(self, status: int) -> PatchError:
        result = self.result
        filename = self._operands.get(result.file)
        if filename is None and result.name:
            filename = os.fsdecode(result.name)
        error = PatchError(status, filename, self._message,
                           errno=result.system_error or None)
        error.partly_patched = bool(result.facts & FILE_PARTLY_PATCHED)
        return error


class AppliedCrc(int):
    """apply()'s result: the CRC-32 of the result, with `already_target`
    True where the base already was the checked patch's target."""

    already_target = False


def apply(base: Path, patch: Union[Path, IO[bytes]],
          output: Optional[Path] = None, expect_crc: Optional[int] = None,
          check_only: bool = False,
          progress: Optional[Callable[[int], Any]] = None,
          resume: bool = False, journal: Optional[Path] = None,
          force: bool = False) -> Optional[AppliedCrc]:
    """Applies the patch to the file `base`: into a new file `output`, or in
    place. Returns the result's CRC-32 as an AppliedCrc (None for a patch
    without records, whose result is not read); raises PatchError.

    A patch given by its path (str, bytes or os.PathLike) is applied by the
    library's pt_apply_file, exactly as patchapply applies it: the whole
    patch and the base's length are checked before anything is opened for
    writing, so a damaged or mismatched patch changes nothing; in place a
    checked patch's base is identified first (E_NOT_BASE for another file;
    resume=True applies it anyway to a base partly patched by an interrupted
    run), and with expect_crc the result is worked out before the base is
    touched. A new output appears under its name only when complete. The
    journal, in place only (with output or check_only a PatchError with
    code E_ARGUMENT), names a file that keeps the run's last checkpoint, so
    that a run cut short goes on from there, once the file has been found
    to be the one it was kept for and to hold the records before the
    checkpoint. A PatchError
    with `partly_patched` True says that the base was changed before the
    failure and that applying again completes it. In place a base that is
    mounted, attached to a loop device or otherwise in use is refused
    (E_UNSUITABLE) before any write, unless force=True.

    A patch given as a file object opened for binary reading is streamed
    through an Applier and read once: in place each record is written as it
    comes, so a patch found damaged part way leaves the base partly
    patched (`partly_patched` True exactly when the base was changed), and
    expect_crc is checked only at the end; into a new output the result is
    written under a temporary name beside it and renamed into place when
    complete. A damaged patch is E_DAMAGED either way, the fault in the
    text, a base too short or (for a checked patch) another base E_NOT_BASE,
    and the error's `filename` is the file object's name. resume and
    journal need a patch given by its path; a base in use is not looked for
    then.

    progress, when given, is called with how much of the run is done, an
    int from 0 to 100, rising, and often, ending at 100 when the run
    succeeds: the caller paces what it shows. It cannot stop the run. An
    exception it raises is kept, the progress calls end there, and the
    exception is raised again once the run has returned.
    """
    if not _is_path(patch):
        if resume or journal is not None:
            raise ValueError("resume and journal need the patch's path")
        return _apply_stream(base, patch, output, expect_crc, check_only,
                             progress)
    flags = ((FILE_CHECK_ONLY if check_only else 0) |
             (FILE_EXPECT_CRC if expect_crc is not None else 0) |
             (FILE_RESUME if resume else 0) |
             (FILE_FORCE if force else 0))
    call = _FileCall(flags, progress, {
        FILE_BASE: base, FILE_PATCH: patch,
        FILE_OUTPUT: base if output is None else output,
        FILE_JOURNAL: journal})
    if expect_crc is not None:
        call.options.expected_crc = expect_crc
    if journal is not None:
        call.options.journal = os.fsencode(journal)
    result = call.run(_lib.pt_apply_file, os.fsencode(base),
                      os.fsencode(patch),
                      None if output is None else os.fsencode(output))
    if not result.facts & (FILE_RESULT_CRC | FILE_ALREADY_TARGET):
        return None
    crc = AppliedCrc(result.crc)
    crc.already_target = bool(result.facts & FILE_ALREADY_TARGET)
    return crc


def _patch_error(error: PatchError, filename: Any,
                 concerns: Dict[int, Any]) -> PatchError:
    """An Applier's PatchError as apply() and apply_bytes() raise it: the
    file it concerns, a patch's fault as E_DAMAGED."""
    text = _lib.pt_strerror(error.code).decode()
    if error.code in _DAMAGE:
        if filename is not None:
            text = "damaged patch '%s': %s" % (os.fsdecode(filename), text)
        return PatchError(E_DAMAGED, filename, text, reason=error.reason)
    if error.code in _WRONG_BASE:
        # A patch file's base is measured (and a checked patch's identified)
        # before the first write: there this is E_NOT_BASE.
        base = concerns.get(error.code)
        patch = ("patch '%s'" % os.fsdecode(filename)
                 if filename is not None else "the patch")
        text = ("'%s' is not the base of %s: %s" % (os.fsdecode(base), patch,
                                                    text)
                if base is not None else "not the base of %s: %s" % (patch,
                                                                      text))
        return PatchError(E_NOT_BASE, base, text, reason=error.reason)
    reason = error.reason
    return PatchError(error.code, concerns.get(error.code, filename),
                      reason=reason, errno=reason.errno
                      if isinstance(reason, OSError) else None)


def _run(applier: Applier, patch: IO[bytes], patch_name: Any,
         concerns: Dict[int, Any], changed: Callable[[], bool]) -> int:
    try:
        while True:
            try:
                piece = patch.read(_PIECE)
            except OSError as error:
                raise PatchError(E_SYSTEM, patch_name, reason=error,
                                 errno=error.errno) from None
            if not piece:
                break
            applier.feed(_given_bytes(piece, "the patch's read"))
        return applier.finish()
    except PatchError as error:
        failure = (error if error.code == E_SYSTEM and error.errno else
                   _patch_error(error, patch_name, concerns))
        failure.partly_patched = changed()
        raise failure from None


def _apply_stream(base: Path, patch: IO[bytes], output: Optional[Path],
                  expect_crc: Optional[int], check_only: bool,
                  progress: Optional[Callable[[int], Any]]) -> AppliedCrc:
    in_place = output is None
    patch_name = _name_of(patch)
    concerns: Dict[int, Any] = {code: base for code in _CONCERNS_BASE}
    concerns.update({code: output or base for code in _CONCERNS_OUTPUT})
    # The Applier reports bytes; the percentage is what apply() promises.
    percent = None if progress is None else (
        lambda done, total: progress(done * 100 // total if total else 100))
    changed = [False]

    def check_crc(crc: int) -> AppliedCrc:
        if expect_crc is not None and crc != expect_crc:
            error = PatchError(E_EXPECTED_CRC, message="the result's crc32 is "
                               "%08X, not the expected %08X" % (crc,
                                                                expect_crc))
            error.partly_patched = in_place and changed[0]
            raise error
        return AppliedCrc(crc)

    with open(base, "r+b" if in_place and not check_only else "rb") as b:
        def read(offset: int, n: int) -> bytes:
            return os.pread(b.fileno(), n, offset)

        if check_only:
            return check_crc(_run(Applier(read=read, check_only=True,
                                          in_place=in_place,
                                          progress=percent),
                                  patch, patch_name, concerns,
                                  lambda: False))
        if in_place:
            def write(offset: int, data: bytes) -> None:
                # Between records the base's own bytes are written back:
                # only a write of other bytes changes the base.
                if not changed[0] and os.pread(b.fileno(), len(data),
                                               offset) != data:
                    changed[0] = True
                os.pwrite(b.fileno(), data, offset)

            def set_length(n: int) -> None:
                if os.fstat(b.fileno()).st_size != n:
                    changed[0] = True
                os.ftruncate(b.fileno(), n)

            applier = Applier(read=read, write=write, set_length=set_length,
                              sync=lambda: os.fsync(b.fileno()),
                              in_place=True, progress=percent)
            return check_crc(_run(applier, patch, patch_name, concerns,
                                  lambda: changed[0]))
        folder = os.path.dirname(os.path.abspath(output))
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".patchtools.")
        try:
            with os.fdopen(fd, "wb") as out:
                applier = Applier(
                    read=read,
                    write=lambda offset, data: os.pwrite(out.fileno(), data,
                                                         offset),
                    set_length=lambda n: os.ftruncate(out.fileno(), n),
                    sync=lambda: os.fsync(out.fileno()), progress=percent)
                crc = check_crc(_run(applier, patch, patch_name, concerns,
                                     lambda: False))
            os.replace(temporary, output)
            return crc
        except BaseException:
            os.unlink(temporary)
            raise


def apply_bytes(base: BytesLike, patch: BytesLike,
                expect_crc: Optional[int] = None,
                require_checked: bool = False) -> bytes:
    """The result of applying `patch` (bytes) to `base` (bytes), as bytes.
    Raises PatchError, with the codes of apply(): E_DAMAGED for a damaged
    patch (the fault in the text), E_NOT_BASE for a base too short for it
    or, for a checked patch, another base, E_EXPECTED_CRC where the
    result's CRC-32 is not expect_crc, E_NOT_CHECKED for a classic patch
    with require_checked=True."""
    base_view = memoryview(_bytes(base, "base"))
    patch = _bytes(patch, "patch")
    out = bytearray()

    def write(offset: int, data: bytes) -> None:
        out[offset:offset + len(data)] = data

    def set_length(n: int) -> None:
        del out[n:]
        out.extend(bytes(n - len(out)))

    applier = Applier(read=lambda offset, n: base_view[offset:offset + n],
                      write=write, set_length=set_length,
                      require_checked=require_checked, window=1 << 16)
    try:
        applier.feed(patch)
        crc = applier.finish()
    except PatchError as error:
        raise _patch_error(error, None, {}) from None
    if expect_crc is not None and crc != expect_crc:
        raise PatchError(E_EXPECTED_CRC, message="the result's crc32 is %08X, "
                         "not the expected %08X" % (crc, expect_crc))
    return bytes(out)


class _Maker:
    """A pt_maker whose patch goes to `write` as bytes."""

    def __init__(self, target_length: int, write: Callable[[bytes], Any],
                 checked: bool = False, base_length: int = 0,
                 base_crc: int = 0, target_crc: int = 0) -> None:
        self._write = write
        self._raised: Optional[BaseException] = None
        self._callback = _MAKE_WRITE(self._take)
        options = _MakeOptions(ctypes.sizeof(_MakeOptions),
                               MAKE_CHECKED if checked else 0, target_length,
                               base_length, base_crc, target_crc)
        self._memory = ctypes.create_string_buffer(_lib.pt_maker_size())
        self._handle = _vp()
        self._check(_lib.pt_maker_init(self._memory, len(self._memory),
                                       ctypes.byref(options), self._callback,
                                       None, ctypes.byref(self._handle)))

    def _take(self, user: Any, data: int, n: int) -> int:
        try:
            self._write(ctypes.string_at(data, n))
        except Exception as error:  # carried out of the C call
            self._raised = error
            return 1
        return 0

    def _check(self, status: int) -> None:
        if status != OK:
            raised, self._raised = self._raised, None
            raise PatchError(status, reason=raised)

    def feed(self, target: bytes, base: bytes) -> None:
        self._check(_lib.pt_make_feed(self._handle, target, len(target), base,
                                      len(base)))

    def finish(self) -> int:
        crc = ctypes.c_uint32()
        self._check(_lib.pt_make_finish(self._handle, ctypes.byref(crc)))
        return crc.value


def make_bytes(target: BytesLike, base: BytesLike,
               checked: bool = False) -> bytes:
    """The patch that turns `base` into `target` (both bytes), as bytes:
    the patch that make() and patchmake write of the same contents
    (checked=True: the checked form)."""
    target = _bytes(target, "target")
    base = _bytes(base, "base")
    out = bytearray()
    maker = _Maker(len(target), out.extend, checked, len(base), crc32(base),
                   crc32(target))
    maker.feed(target, base[:len(target)])
    maker.finish()
    return bytes(out)


def _read_exactly(stream: IO[bytes], n: int, name: Any) -> bytes:
    """n bytes of a stream, fewer only where it ends."""
    pieces = []
    while n > 0:
        try:
            piece = stream.read(n)
        except OSError as error:
            raise PatchError(E_SYSTEM, name, reason=error,
                             errno=error.errno) from None
        if not piece:
            break
        piece = _given_bytes(piece, "read")
        pieces.append(piece)
        n -= len(piece)
    return b"".join(pieces)


def _measure(stream: IO[bytes], name: Any,
             crc: bool) -> Tuple[IO[bytes], int, int]:
    """A stream that can be read again from here, its length from here and,
    if asked, its CRC-32. One that cannot seek is read into memory."""
    try:
        start = stream.tell()
        length = stream.seek(0, os.SEEK_END) - start
        stream.seek(start)
    except (OSError, AttributeError, ValueError):
        pieces = []
        while True:
            piece = _read_exactly(stream, _PIECE, name)
            if not piece:
                break
            pieces.append(piece)
        stream, start = io.BytesIO(b"".join(pieces)), 0
        length = len(stream.getbuffer())
    value = 0
    if crc:
        while True:
            piece = _read_exactly(stream, _PIECE, name)
            if not piece:
                break
            value = crc32(piece, value)
        stream.seek(start)
    return stream, length, value


def _make_streams(target: IO[bytes], base: IO[bytes], patch: IO[bytes],
                  names: Tuple[Any, Any, Any], checked: bool,
                  progress: Optional[Callable[[int], Any]]) -> int:
    target_name, base_name, patch_name = names
    target, target_length, target_crc = _measure(target, target_name, checked)
    base_length, base_crc = 0, 0
    if checked:
        base, base_length, base_crc = _measure(base, base_name, True)

    def write(data: bytes) -> None:
        try:
            patch.write(data)
        except OSError as error:
            raise PatchError(E_SYSTEM, patch_name, reason=error,
                             errno=error.errno) from None

    maker = _Maker(target_length, write, checked, base_length, base_crc,
                   target_crc)
    done, base_ended = 0, False
    concerns = {E_INPUT_LENGTH: target_name, E_INPUT_CRC: target_name,
                E_WRITE: patch_name}
    try:
        while True:
            piece = _read_exactly(target, _PIECE, target_name)
            if not piece:
                break
            old = b"" if base_ended else _read_exactly(base, len(piece),
                                                       base_name)
            base_ended = len(old) < len(piece)
            maker.feed(piece, old)
            done += len(piece)
            if progress is not None:
                progress(min(done * 100 // target_length, 100)
                         if target_length else 100)
        crc = maker.finish()
    except PatchError as error:
        if error.code == E_WRITE and isinstance(error.reason, PatchError):
            raise error.reason from None
        if error.code == E_SYSTEM:
            raise
        raise PatchError(error.code, concerns.get(error.code),
                         reason=error.reason) from None
    if progress is not None:
        progress(100)
    return crc


def make(target: Union[Path, IO[bytes]], base: Union[Path, IO[bytes]],
         patch: Union[Path, IO[bytes]], checked: bool = False,
         force: bool = False,
         progress: Optional[Callable[[int], Any]] = None) -> int:
    """Writes the patch that turns the file `base` into the file `target`
    into the file `patch`, by the library's pt_make_file: byte for byte the
    patch that patchmake writes (checked=True: the checked form), which
    appears under its name only when complete. A file under the patch's
    name that is not a patch is not replaced (E_UNSUITABLE: the operands
    may be in the wrong order) unless force=True. Returns the target's
    CRC-32; raises PatchError. progress is as for apply().

    Any of the three may instead be a binary file object: target and base
    opened for reading, read from where they stand (one that cannot seek is
    read into memory first; a checked patch reads both twice), patch opened
    for writing, which gets the patch's bytes front to back. A patch given
    by its path then appears under its name only when complete; force is
    not looked at."""
    if _is_path(target) and _is_path(base) and _is_path(patch):
        flags = (FILE_CHECKED if checked else 0) | (FILE_FORCE if force else 0)
        call = _FileCall(flags, progress, {
            FILE_TARGET: target, FILE_BASE: base, FILE_PATCH: patch})
        result = call.run(_lib.pt_make_file, os.fsencode(target),
                          os.fsencode(base), os.fsencode(patch))
        return result.crc
    names = tuple(operand if _is_path(operand) else _name_of(operand)
                  for operand in (target, base, patch))
    opened = []
    try:
        streams = []
        for operand, name in zip((target, base), names):
            if _is_path(operand):
                try:
                    operand = open(operand, "rb")
                except OSError as error:
                    raise PatchError(E_SYSTEM, name, reason=error,
                                     errno=error.errno) from None
                opened.append(operand)
            streams.append(operand)
        if not _is_path(patch):
            return _make_streams(streams[0], streams[1], patch, names,
                                 checked, progress)
        folder = os.path.dirname(os.path.abspath(patch))
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".patchtools.")
        try:
            with os.fdopen(fd, "wb") as out:
                crc = _make_streams(streams[0], streams[1], out, names,
                                    checked, progress)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, patch)
            return crc
        except BaseException:
            os.unlink(temporary)
            raise
    finally:
        for stream in opened:
            stream.close()
