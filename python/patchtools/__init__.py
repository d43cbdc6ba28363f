"""Making, applying and reading byte-level patches, over libpatchtools.

    import patchtools
    crc = patchtools.make("new.img", "old.img", "upd.pat")
    patchtools.apply("old.img", "upd.pat", expect_crc=crc)
    for record in patchtools.records(open("upd.pat", "rb").read()):
        print(record.offset, len(record.data))

apply() and make() work on files; Applier takes a patch's bytes as they
come (from a socket, a decompressor) and reads and writes through the
callables it is given. Every failure raises PatchError, which carries the
library's code and the file it concerns.

The module calls the C library through ctypes: nothing to build.
PATCHTOOLS_LIBRARY names another copy of libpatchtools.so.0 to load.
"""

import collections
import ctypes
import os
import tempfile

__all__ = [
    "Applier", "PatchError", "PatchInfo", "Record", "apply", "crc32",
    "make", "peek_header", "records", "version",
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

IN_PLACE, CHECK_ONLY, NO_CRC, REQUIRE_CHECKED = 1, 2, 4, 8
MAKE_CHECKED = 1

# The file each code concerns, in apply().
_CONCERNS_BASE = {E_BASE_SHORT, E_TARGET_CRC, E_READ, E_REFUSED}
_CONCERNS_OUTPUT = {E_WRITE, E_SET_LENGTH, E_SYNC, E_CHECKPOINT}


class PatchError(Exception):
    """A failure: `code` is the library's (E_TRUNCATED, ...), `filename` the
    file it concerns, where there is one, and `reason` the exception that a
    callback raised, if one did."""

    def __init__(self, code, filename=None, message=None, reason=None):
        self.code = code
        self.filename = filename
        self.reason = reason
        text = message or _lib.pt_strerror(code).decode()
        if reason is not None:
            text += ": %s" % reason
        if filename is not None:
            text = "%s: %s" % (filename, text)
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


def _pieces(source):
    """The bytes of a path or of a file object, piece by piece."""
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as f:
            yield from iter(lambda: f.read(_PIECE), b"")
    else:
        yield from iter(lambda: source.read(_PIECE), b"")


def _run(applier, patch, patch_name, concerns):
    try:
        for piece in _pieces(patch):
            applier.feed(piece)
        return applier.finish()
    except PatchError as error:
        raise PatchError(error.code, concerns.get(error.code, patch_name),
                         reason=error.reason) from None


def apply(base, patch, output=None, expect_crc=None, check_only=False,
          progress=None):
    """Applies the patch (a path, or a file object opened for binary
    reading) to the file `base`: into a new file `output`, or in place.
    Returns the result's CRC-32; raises PatchError, with nothing changed
    where the patch is refused before the first write.

    In place, a patch given by its path is first checked whole (with the
    CRC-32 when expect_crc is given) and only then applied. A new output
    is written beside its name and renamed into place once complete.
    """
    patch_name = patch if isinstance(patch, (str, os.PathLike)) else "<patch>"
    in_place = output is None
    concerns = {code: base for code in _CONCERNS_BASE}
    concerns.update({code: output or base for code in _CONCERNS_OUTPUT})
    with open(base, "r+b" if in_place and not check_only else "rb") as b:
        def read(offset, n):
            return os.pread(b.fileno(), n, offset)

        def check_crc(crc):
            if expect_crc is not None and crc != expect_crc:
                raise PatchError(E_TARGET_CRC, base, "the result's crc32 is "
                                 "%08X, not the expected %08X" %
                                 (crc, expect_crc))
            return crc

        if check_only or (in_place and isinstance(patch, (str, os.PathLike))):
            crc = check_crc(_run(Applier(read=read, check_only=True,
                                         in_place=in_place,
                                         progress=progress),
                                 patch, patch_name, concerns))
            if check_only:
                return crc
        if in_place:
            def write(offset, data):
                os.pwrite(b.fileno(), data, offset)

            applier = Applier(read=read, write=write,
                              set_length=lambda n: os.ftruncate(b.fileno(), n),
                              sync=lambda: os.fsync(b.fileno()),
                              in_place=True, progress=progress)
            return check_crc(_run(applier, patch, patch_name, concerns))
        folder = os.path.dirname(os.path.abspath(output))
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".patchtools.")
        try:
            with os.fdopen(fd, "wb") as out:
                applier = Applier(
                    read=read,
                    write=lambda offset, data: os.pwrite(out.fileno(), data,
                                                         offset),
                    set_length=lambda n: os.ftruncate(out.fileno(), n),
                    sync=lambda: os.fsync(out.fileno()), progress=progress)
                crc = check_crc(_run(applier, patch, patch_name, concerns))
            os.replace(temporary, output)
            return crc
        except BaseException:
            os.unlink(temporary)
            raise


def make(target, base, patch, checked=False):
    """Writes the patch that turns the file `base` into the file `target`,
    the same bytes as patchmake, into the file `patch` (written beside its
    name, renamed into place when complete); with checked=True the checked
    form. Returns the target's CRC-32."""
    target_length = os.path.getsize(target)
    options = _MakeOptions(ctypes.sizeof(_MakeOptions), 0, target_length)
    if checked:
        options.flags = MAKE_CHECKED
        options.base_length = os.path.getsize(base)
        for name, field in ((base, "base_crc"), (target, "target_crc")):
            crc = 0
            for piece in _pieces(name):
                crc = crc32(piece, crc)
            setattr(options, field, crc)
    folder = os.path.dirname(os.path.abspath(patch))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".patchtools.")
    raised = []
    try:
        with os.fdopen(fd, "wb") as out, open(target, "rb") as t, \
                open(base, "rb") as b:
            def write(user, data, n):
                try:
                    out.write(ctypes.string_at(data, n))
                    return 0
                except Exception as error:
                    raised.append(error)
                    return 1

            write_callback = _MAKE_WRITE(write)
            memory = ctypes.create_string_buffer(_lib.pt_maker_size())
            handle = _vp()

            def check(status, filename):
                if status != OK:
                    raise PatchError(status, filename,
                                     reason=raised[0] if raised else None)

            check(_lib.pt_maker_init(memory, len(memory),
                                     ctypes.byref(options), write_callback,
                                     None, ctypes.byref(handle)), patch)
            base_ended = False
            while True:
                piece = t.read(_PIECE)
                if not piece:
                    break
                base_piece = b"" if base_ended else b.read(len(piece))
                base_ended = len(base_piece) < len(piece)
                check(_lib.pt_make_feed(handle, piece, len(piece), base_piece,
                                        len(base_piece)), target)
            crc = ctypes.c_uint32()
            status = _lib.pt_make_finish(handle, ctypes.byref(crc))
            check(status, patch if status == E_WRITE else target)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, patch)
        return crc.value
    except BaseException:
        os.unlink(temporary)
        raise
