"""Making, applying and reading byte-level patches, over libpatchtools.

    import patchtools
    crc = patchtools.make("new.img", "old.img", "upd.pat")
    patchtools.apply("old.img", "upd.pat", expect_crc=crc)
    for record in patchtools.records(open("upd.pat", "rb").read()):
        print(record.offset, len(record.data))

apply() and make() work on files, as the patchapply and patchmake
programs do (the library's pt_apply_file and pt_make_file); Applier takes a
patch's bytes as they come (from a socket, a decompressor) and reads and
writes through the callables it is given. Every failure raises PatchError,
which carries the library's code, the file it concerns and the system's
error number.

The module calls the C library through ctypes: nothing to build.
PATCHTOOLS_LIBRARY names another copy of libpatchtools.so.0 to load.
"""

import collections
import ctypes
import os
import tempfile
import threading

__all__ = [
    "AppliedCrc", "Applier", "PatchError", "PatchInfo", "Record", "apply",
    "crc32", "make", "peek_header", "records", "version",
]


def _load():
    name = os.environ.get("PATCHTOOLS_LIBRARY", "libpatchtools.so.0")
    return ctypes.CDLL(name)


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
    _fields_ = [("struct_size", _size), ("flags", ctypes.c_uint)]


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


class PatchError(Exception):
    """A failure: `code` is the library's (E_TRUNCATED, E_SYSTEM, ...),
    `filename` the file it concerns, where there is one (as the caller named
    it), `errno` the system's error number where the system refused a call
    on that file (else None), `reason` the exception that a callback raised,
    if one did, and `partly_patched` True where apply() failed in place
    after changing the base (applying again completes it). The text is the
    program's own line where the library gave one."""

    partly_patched = False

    def __init__(self, code, filename=None, message=None, reason=None,
                 errno=None):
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


PatchInfo = collections.namedtuple(
    "PatchInfo", "checked target_length header_length base_length base_crc "
    "target_crc")
Record = collections.namedtuple("Record", "offset data patch_offset")


def _info(raw):
    return PatchInfo(bool(raw.checked), raw.target_length, raw.header_length,
                     raw.base_length, raw.base_crc, raw.target_crc)


def version():
    """The C library's version, "1.1.0"."""
    return _lib.pt_version().decode()


def crc32(data, crc=0):
    """The CRC-32 of zlib (and of patchapply's result line)."""
    data = bytes(data)
    return _lib.pt_crc32(crc, data, len(data))


def peek_header(data):
    """The PatchInfo of a patch's first bytes (at least 48, or all of it)."""
    data = bytes(data)
    raw = _PatchInfo(struct_size=ctypes.sizeof(_PatchInfo))
    status = _lib.pt_peek_header(data, len(data), ctypes.byref(raw))
    if status != OK:
        raise PatchError(status)
    return _info(raw)


def records(patch):
    """The records of a patch, given as bytes or by its path, each checked
    as the applier checks it; a checked patch's trailer is checked at the
    end. The whole patch is held in memory."""
    filename = None
    if isinstance(patch, (str, os.PathLike)):
        filename = patch
        with open(patch, "rb") as f:
            patch = f.read()
    data = bytes(patch)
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
    end); write(offset, data) writes bytes of the result; set_length(n),
    sync() and checkpoint(patch_offset, target_offset) as in patchtools.h;
    identity(info) sees the PatchInfo before anything is read or written
    and returns False to refuse the patch. progress(done, total) is called
    after each piece with the result's bytes that are final.
    """

    def __init__(self, read=None, write=None, set_length=None, sync=None,
                 checkpoint=None, identity=None, progress=None,
                 in_place=False, check_only=False, crc=True,
                 require_checked=False, window=1 << 20):
        self._callables = (read, write, set_length, sync, checkpoint,
                           identity)
        self._progress = progress
        self._raised = None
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
        options = _ApplyOptions(ctypes.sizeof(_ApplyOptions), flags)
        self._memory = ctypes.create_string_buffer(_lib.pt_applier_size() +
                                                   window)
        self._handle = _vp()
        self._check(_lib.pt_applier_init(self._memory, len(self._memory),
                                         ctypes.byref(ops), None,
                                         ctypes.byref(options),
                                         ctypes.byref(self._handle)))

    def _call(self, function, *args):
        try:
            result = function(*args)
        except Exception as error:  # carried out of the C call, raised there
            self._raised = error
            return 1
        return 1 if result is False else 0

    def _read(self, user, offset, buf, n, got):
        try:
            data = self._callables[0](offset, n)
            if len(data) > n:
                raise ValueError("read gave more bytes than asked for")
            ctypes.memmove(buf, data, len(data))
            got[0] = len(data)
            return 0
        except Exception as error:
            self._raised = error
            return 1

    def _write(self, user, offset, data, n):
        return self._call(self._callables[1], offset,
                          ctypes.string_at(data, n))

    def _identity(self, user, info):
        return self._call(self._callables[5], _info(info.contents))

    def _check(self, status):
        if status != OK:
            raised, self._raised = self._raised, None
            raise PatchError(status, reason=raised)

    def feed(self, data):
        data = bytes(data)
        self._check(_lib.pt_feed(self._handle, data, len(data), None))
        if self._progress is not None:
            _, done, total = self.progress()
            self._progress(done, total)

    def finish(self):
        crc = ctypes.c_uint32()
        self._check(_lib.pt_finish(self._handle, ctypes.byref(crc)))
        return crc.value

    def progress(self):
        """(patch bytes taken, result bytes final, target length)."""
        values = [_u64(), _u64(), _u64()]
        _lib.pt_progress(self._handle, *[ctypes.byref(v) for v in values])
        return tuple(v.value for v in values)

    @property
    def info(self):
        """The patch's PatchInfo, once its header has come."""
        raw = _PatchInfo(struct_size=ctypes.sizeof(_PatchInfo))
        self._check(_lib.pt_applier_info(self._handle, ctypes.byref(raw)))
        return _info(raw)


_PIECE = 1 << 20


def _is_path(value):
    return isinstance(value, (str, bytes, os.PathLike))


class _FileCall:
    """One pt_apply_file or pt_make_file call: its options, the callbacks
    that keep the library's last line and the caller's progress, and the
    result turned into a return value or a PatchError."""

    # The library's file calls share static buffers: one at a time in the
    # process, whichever thread makes it.
    _lock = threading.Lock()
    _inside = threading.local()

    def __init__(self, flags, progress, operands):
        self._progress = progress
        self._operands = operands
        self._message = None
        self._raised = None
        self.options = _FileOptions(struct_size=ctypes.sizeof(_FileOptions),
                                    flags=flags)
        self.options.message = _MESSAGE(self._keep_message)
        if progress is not None:
            self.options.progress = _FILE_PROGRESS(self._call_progress)
        self.result = _FileResult(struct_size=ctypes.sizeof(_FileResult))

    def _keep_message(self, user, text):
        self._message = os.fsdecode(text)

    def _call_progress(self, user, percent):
        if self._raised is not None:
            return
        try:
            self._progress(int(percent))
        except BaseException as error:  # raised again once the call returns
            self._raised = error

    def run(self, function, *names):
        if getattr(self._inside, "busy", False):
            raise RuntimeError("apply() and make() cannot be called from "
                               "their own progress callback")
        with self._lock:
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

    def _error(self, status):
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


def apply(base, patch, output=None, expect_crc=None, check_only=False,
          progress=None, resume=False, journal=None, force=False):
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
    patched, and expect_crc is checked only at the end; into a new output
    the result is written under a temporary name beside it and renamed into
    place when complete. resume and journal need a patch given by its path;
    a base in use is not looked for then.

    progress, when given, is called with how much of the run is done, an
    int from 0 to 100, rising, and often: the caller paces what it shows.
    It cannot stop the run. An exception it raises is kept, the progress
    calls end there, and the exception is raised again once the run has
    returned.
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


def _run(applier, patch, patch_name, concerns):
    try:
        for piece in iter(lambda: patch.read(_PIECE), b""):
            applier.feed(piece)
        return applier.finish()
    except PatchError as error:
        raise PatchError(error.code, concerns.get(error.code, patch_name),
                         reason=error.reason) from None


def _apply_stream(base, patch, output, expect_crc, check_only, progress):
    in_place = output is None
    concerns = {code: base for code in _CONCERNS_BASE}
    concerns.update({code: output or base for code in _CONCERNS_OUTPUT})
    # The Applier reports bytes; the percentage is what apply() promises.
    percent = None if progress is None else (
        lambda done, total: progress(done * 100 // total if total else 100))

    def check_crc(crc):
        if expect_crc is not None and crc != expect_crc:
            raise PatchError(E_EXPECTED_CRC, message="the result's crc32 is "
                             "%08X, not the expected %08X" % (crc, expect_crc))
        return AppliedCrc(crc)

    with open(base, "r+b" if in_place and not check_only else "rb") as b:
        def read(offset, n):
            return os.pread(b.fileno(), n, offset)

        if check_only:
            return check_crc(_run(Applier(read=read, check_only=True,
                                          in_place=in_place,
                                          progress=percent),
                                  patch, "<patch>", concerns))
        if in_place:
            def write(offset, data):
                os.pwrite(b.fileno(), data, offset)

            applier = Applier(read=read, write=write,
                              set_length=lambda n: os.ftruncate(b.fileno(), n),
                              sync=lambda: os.fsync(b.fileno()),
                              in_place=True, progress=percent)
            return check_crc(_run(applier, patch, "<patch>", concerns))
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
                crc = check_crc(_run(applier, patch, "<patch>", concerns))
            os.replace(temporary, output)
            return crc
        except BaseException:
            os.unlink(temporary)
            raise


def make(target, base, patch, checked=False, force=False, progress=None):
    """Writes the patch that turns the file `base` into the file `target`
    into the file `patch`, by the library's pt_make_file: byte for byte the
    patch that patchmake writes (checked=True: the checked form), which
    appears under its name only when complete. A file under the patch's
    name that is not a patch is not replaced (E_UNSUITABLE: the operands
    may be in the wrong order) unless force=True. Returns the target's
    CRC-32; raises PatchError. progress is as for apply()."""
    flags = (FILE_CHECKED if checked else 0) | (FILE_FORCE if force else 0)
    call = _FileCall(flags, progress, {
        FILE_TARGET: target, FILE_BASE: base, FILE_PATCH: patch})
    result = call.run(_lib.pt_make_file, os.fsencode(target),
                      os.fsencode(base), os.fsencode(patch))
    return result.crc
