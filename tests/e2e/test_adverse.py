"""The promises off the usual path: links that dangle or loop, names near the
system's limits, few file descriptors, closed standard streams, permissions
and access lists, another user's file in a sticky folder, a base replaced
while it is read, flushes to the disk, a full disk, and signals.

Each test sets up what a careful user or a hostile environment would, and
checks what the README promises: an existing file keeps its content until
the new one is complete, no damaged or wrong result is reported as success,
and nothing is lost."""
import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import unittest

from e2e_support import (RESULT, RUNNER, crc32_of_file, files_equal, limit_file_size,
                         patch_bytes, posix_only, program, record, run)
from test_reliability import (TEMPORARY, TIMEOUT, ReliabilityTest, default_signals,
                              temporary_files)

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def limits(nofile=None, fsize=None):
    """For preexec_fn: at most `nofile` descriptors, files of at most
    `fsize` bytes (a write past it fails with EFBIG)."""
    def apply():
        default_signals()
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if fsize is not None:
            limit_file_size(fsize)()
    return apply


def no_core_dump():
    default_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def tool_works(*command):
    try:
        return subprocess.run(list(command), capture_output=True).returncode == 0
    except OSError:
        return False


class AdverseTest(ReliabilityTest):
    def setUp(self):
        super().setUp()
        self.small_pair()
        with open(self.patch, "rb") as f:
            self.patch_data = f.read()

    def runs(self, out):
        """Both programs writing `out`: (name, operands, what `out` gets).
        The file that `out` may name is no patch: patchmake replaces it only
        when told to."""
        return [("patchmake", ["--force", self.target, self.base, out], self.patch_data),
                ("patchapply", [self.base, self.patch, out], self.target_data)]

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()


@posix_only("symbolic links")
class Links(AdverseTest):
    def test_dangling_link_gets_its_target_made(self):
        os.mkdir(self.path("real"))
        for name, args, expected in self.runs(self.path("out.lnk")):
            for pointee in ("made.out", "real/made.out", self.path("real/abs.out")):
                for fails in (False, True):
                    with self.subTest(name, pointee=pointee, fails=fails):
                        link = self.path("out.lnk")
                        if os.path.lexists(link):
                            os.remove(link)
                        os.symlink(pointee, link)
                        made = os.path.join(self.dir, pointee)
                        if os.path.lexists(made):
                            os.remove(made)
                        result = run(name, *args, timeout=TIMEOUT,
                                     preexec_fn=limit_file_size(100_000) if fails else None)
                        self.assertEqual(result.returncode, 1 if fails else 0, result.stderr)
                        self.assertTrue(os.path.islink(link), "the link was replaced")
                        self.assertEqual(os.readlink(link), pointee)
                        if fails:
                            self.assertFalse(os.path.lexists(made))
                        else:
                            self.assertEqual(self.content(made), expected)
                        self.assertEqual(temporary_files(self.dir), [])
                        self.assertEqual(temporary_files(self.path("real")), [])

    def test_link_loop_is_refused_before_any_work(self):
        os.symlink("loop.b", self.path("loop.a"))
        os.symlink("loop.a", self.path("loop.b"))
        os.symlink("self.lnk", self.path("self.lnk"))
        for out in ("loop.a", "self.lnk"):
            for name, args, _ in self.runs(self.path(out)):
                with self.subTest(name, out=out):
                    before = self.listing()
                    result = run(name, *args, timeout=TIMEOUT)
                    self.assert_one_line(result.returncode, result.stderr, 1,
                                         re.escape(os.strerror(errno.ELOOP)))
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(self.listing(), before)
                    self.assertTrue(os.path.islink(self.path(out)))


    @unittest.skipIf(RUNNER, "the descriptor must be the program's own")
    def test_link_to_a_deleted_file_is_refused(self):
        # /dev/fd/N of a deleted file shows a name that is no longer its:
        # nothing may be made under that name.
        gone = self.path("gone")
        fd = os.open(gone, os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        os.remove(gone)
        for name, args, _ in self.runs("/dev/fd/%d" % fd):
            with self.subTest(name):
                before = self.listing()
                result = run(name, *args, timeout=TIMEOUT, pass_fds=(fd,))
                self.assert_one_line(result.returncode, result.stderr, 1, "not replacing it")
                self.assertEqual(self.listing(), before)


@posix_only("RLIMIT_NOFILE, RLIMIT_FSIZE, names near PATH_MAX")
class TemporaryNames(AdverseTest):
    @unittest.skipIf(RUNNER, "an emulator's own descriptors count against the limit")
    def test_few_descriptors_never_write_the_old_file_directly(self):
        # Whatever the number of descriptors, a run that fails later leaves
        # the old file as it was: it never falls back to writing it directly.
        out = self.path("out")
        for name, args, expected in self.runs(out):
            for nofile in range(4, 10):
                with self.subTest(name, nofile=nofile):
                    self.prepare_output(out, b"old content")
                    result = run(name, *args, timeout=TIMEOUT,
                                 preexec_fn=limits(nofile=nofile, fsize=100_000))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(self.content(out), b"old content")
                    self.assertEqual(self.listing(), {"out", "target.bin", "base.bin",
                                                      "upd.pat"})
                    # With the limit of descriptors only: done, or refused
                    # with the old file as it was.
                    result = run(name, *args, timeout=TIMEOUT, preexec_fn=limits(nofile=nofile))
                    self.assertIn(result.returncode, (0, 1), result.stderr)
                    self.assertEqual(self.content(out),
                                     expected if result.returncode == 0 else b"old content")
                    self.assertEqual(temporary_files(self.dir), [])

    def test_paths_near_path_max(self):
        # Relative names of nearly PATH_MAX bytes, whose absolute paths are
        # longer: the temporary file beside them needs no longer path.
        deep = os.path.join(*(c * 240 for c in "abcdefghijklmnop"))
        os.makedirs(self.path(deep))
        cases = [("near PATH_MAX", os.path.join(deep, "o" * (4090 - len(deep) - 1))),
                 ("near NAME_MAX", "n" * 255),
                 ("backslash", "x\\out")]
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.dir)
        for case, out in cases:
            self.assertLess(len(out), 4096)
            for name, args, expected in self.runs(out):
                args = [os.path.basename(a) for a in args[:-1]] + [out]
                for old in (None, b"old content"):
                    with self.subTest(case, program=name, existing=old is not None):
                        self.prepare_output(out, old)
                        failed = run(name, *args, timeout=TIMEOUT,
                                     preexec_fn=limit_file_size(100_000))
                        self.assertEqual(failed.returncode, 1, failed.stderr[-300:])
                        self.assert_old_or_absent(out, old)
                        result = run(name, *args, timeout=TIMEOUT)
                        self.assertEqual(result.returncode, 0, result.stderr[-300:])
                        self.assertEqual(self.content(out), expected)
                        folder = os.path.dirname(out) or "."
                        self.assertEqual([n for n in os.listdir(folder) if ".tmp" in n], [])

    @unittest.skipIf(RUNNER, "the program must be the process that is watched")
    def test_temporary_name_beside_a_name_with_a_backslash(self):
        # On POSIX "\" is an ordinary letter: the temporary file is in the
        # folder, under its usual name.
        out = self.path("x\\out")
        process, stdout = self.start_stalled(self.base, self.patch, out)
        self.assertEqual(len(temporary_files(self.dir)), 1, self.listing())
        self.drain(stdout)
        status, stderr = self.finish(process)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(self.content(out), self.target_data)


class ImpossibleNames(AdverseTest):
    def test_names_no_file_can_have_are_refused_before_any_work(self):
        for out in ("", self.path("x" * 256), self.path("x" * 256 + "/out")):
            for name, args, _ in self.runs(out):
                with self.subTest(name, out=out[-20:]):
                    before = self.listing()
                    result = run(name, *args, timeout=TIMEOUT)
                    self.assert_one_line(result.returncode, result.stderr, 1, "cannot create")
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(self.listing(), before)


@posix_only("permission bits, access lists, other users")
class Permissions(AdverseTest):
    def readable_by_nobody(self):
        """The inputs readable by the unprivileged user that setpriv runs
        the programs as; the test is skipped where setpriv cannot."""
        if not tool_works(*NOBODY, "true"):
            self.skipTest("setpriv cannot run as nobody here")
        os.chmod(self.dir, 0o755)
        for path in (self.base, self.target, self.patch):
            os.chmod(path, 0o644)

    def test_replacement_keeps_acl_and_attributes(self):
        out = self.path("out")
        have_acl = tool_works("setfacl", "--version")
        for name, args, expected in self.runs(out):
            for case in ("acl", "xattr"):
                with self.subTest(name, case=case):
                    if os.path.lexists(out):
                        os.remove(out)
                    self.prepare_output(out, b"old content")
                    os.chmod(out, 0o640)
                    if case == "acl":
                        if not have_acl:
                            self.skipTest("setfacl is not installed (package acl)")
                        subprocess.run(["setfacl", "-m", "u:nobody:rw", out], check=True)
                    else:
                        try:
                            os.setxattr(out, "user.origin", b"kept")
                        except OSError as e:
                            self.skipTest("no user attributes here: %s" % e)
                    before = os.stat(out)
                    acl = subprocess.run(["getfacl", "-c", out], capture_output=True).stdout \
                        if have_acl else None
                    result = run(name, *args, timeout=TIMEOUT)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    after = os.stat(out)
                    self.assertNotEqual(after.st_ino, before.st_ino, "not replaced")
                    self.assertEqual(oct(stat.S_IMODE(after.st_mode)),
                                     oct(stat.S_IMODE(before.st_mode)))
                    if have_acl:
                        self.assertEqual(
                            subprocess.run(["getfacl", "-c", out], capture_output=True).stdout,
                            acl)
                    if case == "xattr":
                        self.assertEqual(os.getxattr(out, "user.origin"), b"kept")
                    self.assertEqual(self.content(out), expected)

    @unittest.skipIf(RUNNER, "setpriv runs the program itself")
    def test_write_only_file_stays_write_only(self):
        # Its owner may write it but not read it: the new file gets the same
        # mode, not the default one.
        self.readable_by_nobody()
        own = self.path("own")
        os.mkdir(own)
        os.chown(own, 65534, 65534)
        out = os.path.join(own, "out")
        for name, args, expected in self.runs(out):
            with self.subTest(name):
                self.prepare_output(out, b"old content")
                os.chown(out, 65534, 65534)
                os.chmod(out, 0o200)
                result = subprocess.run(NOBODY + [program(name)] + args,
                                        capture_output=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                after = os.stat(out)
                self.assertEqual(oct(stat.S_IMODE(after.st_mode)), oct(0o200))
                self.assertEqual((after.st_uid, after.st_gid), (65534, 65534))
                self.assertEqual(self.content(out), expected)
                self.assertEqual(os.listdir(own), ["out"])

    @unittest.skipIf(RUNNER, "setpriv runs the program itself")
    def test_another_users_file_in_a_sticky_folder(self):
        # The rename could not replace root's file in a sticky folder: the
        # file is written directly, decided before any work.
        self.readable_by_nobody()
        sticky = self.path("sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        out = os.path.join(sticky, "out")
        for name, args, expected in self.runs(out):
            with self.subTest(name):
                self.prepare_output(out, b"old content")
                os.chmod(out, 0o666)
                result = subprocess.run(NOBODY + [program(name)] + args,
                                        capture_output=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.content(out), expected)
                self.assertEqual(os.stat(out).st_uid, 0, "the file changed hands")
                self.assertEqual(os.listdir(sticky), ["out"])

    @unittest.skipIf(RUNNER, "the program must be the process that is watched")
    def test_direct_write_interrupted_says_incomplete(self):
        # A folder that takes no new file: the existing file is written
        # directly, and an interrupt says that it is incomplete.
        self.readable_by_nobody()
        closed = self.path("closed")
        os.mkdir(closed)
        out = os.path.join(closed, "out")
        self.prepare_output(out, b"old content")
        os.chmod(out, 0o666)
        os.chmod(closed, 0o555)
        process, _ = self.start_stalled_as(NOBODY, self.base, self.patch, out)
        process.send_signal(signal.SIGTERM)
        status, stderr = self.finish(process)
        self.assertEqual(status, -signal.SIGTERM, stderr)
        self.assertEqual(stderr.decode(),
                         "patchapply: interrupted; '%s' is incomplete\n" % out)

    def start_stalled_as(self, prefix, *args):
        """start_stalled, with the program run through `prefix`."""
        original = self.start

        def start(name, *operands, **kwargs):
            process = subprocess.Popen(
                prefix + [program(name)] + [str(a) for a in operands],
                stderr=subprocess.PIPE, preexec_fn=default_signals, **kwargs)
            self.addCleanup(self.stop, process)
            return process
        self.start = start
        try:
            return self.start_stalled(*args)
        finally:
            self.start = original


@posix_only("signals, /proc")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class BaseReplacedWhileRead(ReliabilityTest):
    def test_records_go_only_into_the_file_that_was_read(self):
        # A big patch keeps the checking pass busy; the run is stopped with
        # the base open for reading only, another file is renamed over the
        # base, and the run goes on.
        size = 24 << 20
        base = self.sparse("base.bin", size)
        edits = [(p, b"R" * 256) for p in range(0, size - 256, 300)]
        patch = self.write("upd.pat", patch_bytes(size, edits))
        other = self.sparse("other.bin", size)
        for attempt in range(20):
            process = self.start("patchapply", base, patch, stdout=subprocess.PIPE)
            if self.stop_while_only_read(process, base):
                break
            self.stop(process)
        else:
            self.skipTest("the run never stopped inside its checking pass")
        os.rename(other, base)
        process.send_signal(signal.SIGCONT)
        try:
            stdout, stderr = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("still running after %d s" % TIMEOUT)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertRegex(stderr.decode(), "replaced by another file")
        self.assertNotIn(b"Done.", stdout)
        with open(base, "rb") as f:
            self.assertEqual(f.read(4096), bytes(4096), "the other file was patched")

    @staticmethod
    def stop_while_only_read(process, base):
        """Stops the process once it has `base` open for reading, and tells
        whether it has no writable descriptor on it yet."""
        inode = os.stat(base).st_ino
        fds = "/proc/%d/fd" % process.pid
        while process.poll() is None:
            try:
                names = os.listdir(fds)
            except OSError:
                return False
            opened = []
            for fd in names:
                try:
                    if os.stat(os.path.join(fds, fd)).st_ino == inode:
                        with open("/proc/%d/fdinfo/%s" % (process.pid, fd)) as f:
                            flags = int(f.read().split("flags:")[1].split()[0], 8)
                        opened.append(flags)
                except (OSError, IndexError):
                    continue
            # O_PATH opens only look; a read-only one is the base's handle.
            if any(flags & 0o10000000 == 0 for flags in opened):
                process.send_signal(signal.SIGSTOP)
                writable = False
                for fd in os.listdir(fds):
                    try:
                        if os.stat(os.path.join(fds, fd)).st_ino != inode:
                            continue
                        with open("/proc/%d/fdinfo/%s" % (process.pid, fd)) as f:
                            flags = int(f.read().split("flags:")[1].split()[0], 8)
                        writable = writable or flags & 3 != 0
                    except (OSError, IndexError):
                        continue
                if not writable:
                    return True
                process.send_signal(signal.SIGCONT)
                return False
        return False


@posix_only("strace")
@unittest.skipIf(RUNNER, "strace must trace the program itself")
class Durability(AdverseTest):
    def traced(self, *args):
        if not tool_works("strace", "-o", "/dev/null", "true"):
            self.skipTest("strace cannot trace here")
        log = self.path("strace.log")
        result = subprocess.run(
            ["strace", "-f", "-o", log, "-e",
             "trace=fsync,fdatasync,rename,renameat,renameat2,write,close"]
            + [program("patchapply")] + [str(a) for a in args],
            capture_output=True, timeout=TIMEOUT, env=self.untraced_leaks())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(log) as f:
            lines = f.read().splitlines()
        os.remove(log)
        return lines

    @staticmethod
    def untraced_leaks():
        """The sanitizer build's leak check cannot run under a tracer."""
        env = dict(os.environ)
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
        return env

    def index(self, lines, pattern, after=-1):
        for i, line in enumerate(lines):
            if i > after and re.search(pattern, line):
                return i
        self.fail("no %r after line %d in:\n%s" % (pattern, after, "\n".join(lines[-30:])))

    def test_in_place_result_is_flushed_before_the_result_line(self):
        lines = self.traced(self.base, self.patch)
        done = self.index(lines, r"write\(1, .*Done\.")
        flushed = [i for i, line in enumerate(lines)
                   if re.search(r"\b(fsync|fdatasync)\(\d+\)\s+= 0", line)]
        self.assertTrue(flushed and flushed[0] < done, "\n".join(lines[-20:]))
        self.assertTrue(files_equal(self.base, self.target))

    def test_folder_is_flushed_after_the_rename(self):
        out = self.path("out")
        for old in (None, b"old content"):
            with self.subTest(existing=old is not None):
                self.prepare_output(out, old)
                lines = self.traced(self.base, self.patch, out)
                renamed = self.index(lines, r"rename(at2?)?\(.*= 0")
                flushed = self.index(lines, r"\b(fsync|fdatasync)\(\d+\)\s+= 0", renamed)
                done = self.index(lines, r"write\(1, .*Done\.")
                self.assertLess(flushed, done)
                self.assertTrue(files_equal(out, self.target))


@posix_only("strace")
@unittest.skipIf(RUNNER, "strace must trace the program itself")
class GrowingInPlaceInterrupted(AdverseTest):
    def test_interrupt_after_the_reservation_says_partly_patched(self):
        # The target is the base with bytes appended: the reservation
        # lengthens the base long before the first record, at the old end,
        # is written. A Ctrl-C in between must not pass in silence.
        if not tool_works("strace", "-o", "/dev/null", "true"):
            self.skipTest("strace cannot trace here")
        with open(self.base, "rb") as f:
            base = f.read()
        self.write("target.bin", base + b"appended at the end")
        made = run("patchmake", self.target, self.base, self.patch, timeout=TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stderr)
        result = subprocess.run(
            ["strace", "-o", os.devnull, "-e", "trace=fallocate,ftruncate", "-e",
             "inject=fallocate,ftruncate:signal=SIGINT:when=1", program("patchapply"), "-q",
             self.base, self.patch],
            capture_output=True, timeout=TIMEOUT, env=Durability.untraced_leaks(),
            preexec_fn=default_signals)
        self.assertEqual(result.returncode, -signal.SIGINT, result.stderr)
        self.assertIn(b"patchapply: interrupted; '%s' is partly patched, running the same patch "
                      b"again completes it\n" % self.base.encode(), result.stderr)
        again = run("patchapply", "-q", self.base, self.patch, timeout=TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(files_equal(self.base, self.target))


@posix_only("a small tmpfs")
class FullDisk(ReliabilityTest):
    def setUp(self):
        super().setUp()
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.disk],
                              capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % made.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def test_growing_in_place_fails_before_the_base_changes(self):
        # The base fits, the longer target does not: the space is reserved
        # before the first write, and the base keeps its bytes and length.
        base_data = bytes(range(256)) * 2048  # 512 KiB
        base = os.path.join(self.disk, "base.bin")
        with open(base, "wb") as f:
            f.write(base_data)
        target_length = 1536 * 1024
        # The bytes behind the base's end come from records.
        patch = self.write("upd.pat", patch_bytes(
            target_length, [(0, b"A" * 200)] + [(p, b"B" * 256) for p in
                                                range(len(base_data), target_length, 256)]))
        result = run("patchapply", base, patch, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             r"^patchapply: cannot write '.*base\.bin': %s$"
                             % re.escape(os.strerror(errno.ENOSPC)))
        with open(base, "rb") as f:
            self.assertEqual(f.read(), base_data, "the base changed")

    def test_new_output_fails_before_writing(self):
        # The same early reservation for OUTPUT: the old file stays.
        base = self.write("base.bin", bytes(2 << 20))
        patch = self.write("upd.pat", patch_bytes(2 << 20, [(100, b"A")]))
        out = os.path.join(self.disk, "out")
        with open(out, "wb") as f:
            f.write(b"old content")
        result = run("patchapply", base, patch, out, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             re.escape(os.strerror(errno.ENOSPC)))
        self.assertEqual(result.stdout, b"", "work was done before the disk was found full")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old content")
        self.assertEqual(os.listdir(self.disk), ["out"])

    # Records every 4 KiB of a 2 MiB hole: 2 MiB of new blocks, where the
    # disk has less than 1 MiB.
    HOLE_RECORDS = [(p, b"R" * 256) for p in range(1 << 20, 3 << 20, 4096)]

    def test_records_in_holes_fail_before_the_base_changes(self):
        # Writing into a hole takes space that the base's length does not
        # show: it is reserved before the first write too.
        base = self.sparse(os.path.join(self.disk, "base.bin"), 4 << 20,
                           [(0, b"data" * 1024)])
        with open(base, "rb") as f:
            base_data = f.read()
        patch = self.write("upd.pat", patch_bytes(4 << 20, self.HOLE_RECORDS))
        result = run("patchapply", base, patch, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             r"^patchapply: cannot write '.*base\.bin': %s$"
                             % re.escape(os.strerror(errno.ENOSPC)))
        with open(base, "rb") as f:
            self.assertEqual(f.read(), base_data, "the base changed")

    def test_records_in_holes_of_the_base_fail_before_writing_output(self):
        base = self.sparse("base.bin", 4 << 20, [(0, b"data" * 1024)])
        patch = self.write("upd.pat", patch_bytes(4 << 20, self.HOLE_RECORDS))
        out = os.path.join(self.disk, "out")
        result = run("patchapply", base, patch, out, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             re.escape(os.strerror(errno.ENOSPC)))
        self.assertEqual(result.stdout, b"", "work was done before the disk was found full")
        self.assertEqual(os.listdir(self.disk), [])


class FileSystemWithoutFallocate:
    """For a ReliabilityTest: a small loop-mounted file system that keeps
    holes but reserves no space ahead (fallocate fails with EOPNOTSUPP):
    ext2 and ext3. Space is then taken by writing the zeros that the blocks
    already read as; a refused reservation is never taken for a done one."""
    FS = None  # "ext2" or "ext3"
    IMAGE = 8 << 20

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("loop-mounting a file system needs root")
        mkfs = (shutil.which("mkfs." + self.FS)
                or shutil.which("mkfs." + self.FS, path="/sbin:/usr/sbin"))
        if mkfs is None:
            self.skipTest("no mkfs.%s here (Debian: e2fsprogs)" % self.FS)
        image = self.path(self.FS + ".img")
        with open(image, "wb") as f:
            f.truncate(self.IMAGE)
        made = subprocess.run([mkfs, "-q", "-F", "-b", "4096", "-N", "32", image],
                              capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        mounted = subprocess.run(["mount", "-t", self.FS, "-o", "loop", image, self.disk],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot loop-mount %s here: %s"
                          % (self.FS, mounted.stderr.decode().strip()))
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def on_disk(self, name):
        return os.path.join(self.disk, name)

    @staticmethod
    def content(path):
        with open(path, "rb") as f:
            return f.read()

    def leave_free(self, free):
        """Fills the disk with a file of its own until about `free` bytes
        are left."""
        stats = os.statvfs(self.disk)
        available = stats.f_bavail * stats.f_frsize
        self.assertGreater(available, free)
        with open(self.on_disk("filler"), "wb") as f:
            f.write(bytes(available - free))

    def sparse_base(self, size, writes):
        base = self.sparse(self.on_disk("base.bin"), size, writes)
        with open(base, "rb") as f:
            return base, f.read()

    # Records every 4 KiB of a 2 MiB hole: 2 MiB of new blocks.
    HOLE_RECORDS = [(p, b"R" * 256) for p in range(1 << 20, 3 << 20, 4096)]
    ENOSPC = re.escape(os.strerror(errno.ENOSPC))

    def test_records_in_holes_fail_before_the_base_changes(self):
        base, base_data = self.sparse_base(4 << 20, [(0, b"data" * 1024)])
        self.leave_free(512 << 10)
        patch = self.write("upd.pat", patch_bytes(4 << 20, self.HOLE_RECORDS))
        result = run("patchapply", base, patch, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             r"^patchapply: cannot write '.*base\.bin': %s$" % self.ENOSPC)
        self.assertEqual(self.content(base), base_data, "the base changed")

    def test_growing_in_place_fails_before_the_base_changes(self):
        base_data = bytes(range(256)) * 2048  # 512 KiB
        base = self.write(self.on_disk("base.bin"), base_data)
        self.leave_free(256 << 10)
        target_length = 1536 * 1024
        patch = self.write("upd.pat", patch_bytes(
            target_length, [(0, b"A" * 200)] + [(p, b"B" * 256) for p in
                                                range(len(base_data), target_length, 256)]))
        result = run("patchapply", base, patch, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1,
                             r"^patchapply: cannot write '.*base\.bin': %s$" % self.ENOSPC)
        self.assertEqual(self.content(base), base_data, "the base changed")

    def test_new_output_fails_before_writing(self):
        base = self.write("base.bin", bytes(range(256)) * 8192)  # 2 MiB of data
        patch = self.write("upd.pat", patch_bytes(2 << 20, [(100, b"A")]))
        out = self.on_disk("out")
        self.write(out, b"old content")
        self.leave_free(1 << 20)
        result = run("patchapply", base, patch, out, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1, self.ENOSPC)
        self.assertEqual(result.stdout, b"", "work was done before the disk was found full")
        self.assertEqual(self.content(out), b"old content")
        self.assertEqual(sorted(os.listdir(self.disk)), ["filler", "lost+found", "out"])

    def test_records_in_holes_of_the_base_fail_before_writing_output(self):
        base = self.sparse("base.bin", 4 << 20, [(0, b"data" * 1024)])
        patch = self.write("upd.pat", patch_bytes(4 << 20, self.HOLE_RECORDS))
        out = self.on_disk("out")
        self.leave_free(1 << 20)
        result = run("patchapply", base, patch, out, timeout=TIMEOUT)
        self.assert_one_line(result.returncode, result.stderr, 1, self.ENOSPC)
        self.assertEqual(result.stdout, b"", "work was done before the disk was found full")
        self.assertEqual(sorted(os.listdir(self.disk)), ["filler", "lost+found"])

    def test_with_room_the_result_is_the_target(self):
        # The zeros written to take the blocks go only where the base reads
        # as zeros: its data, beside records that reach into a hole, stays.
        data = bytes(range(1, 256)) * 64
        base, base_data = self.sparse_base(4 << 20, [(0, data), (2 << 20, data)])
        records = [(len(data) - 100, b"S" * 200), (1 << 20, b"H" * 256),
                   ((2 << 20) - 50, b"E" * 100), (4 << 20, b"T" * 256)]
        target = bytearray(base_data)
        target.extend(bytes((4 << 20) + 256 - len(target)))
        for offset, bytes_ in records:
            target[offset:offset + len(bytes_)] = bytes_
        patch = self.write("upd.pat", patch_bytes(len(target), records))
        out = self.on_disk("out")
        result = run("patchapply", "-q", base, patch, out, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.content(out), bytes(target))
        before = os.stat(base).st_blocks
        result = run("patchapply", "-q", base, patch, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.content(base), bytes(target))
        # The base's other holes stay: it grew by a few blocks, not by 4 MiB.
        self.assertLess((os.stat(base).st_blocks - before) * 512, 64 << 10)


@posix_only("a loop-mounted ext2")
class FullExt2(FileSystemWithoutFallocate, ReliabilityTest):
    FS = "ext2"


@posix_only("a loop-mounted ext3")
class FullExt3(FileSystemWithoutFallocate, ReliabilityTest):
    FS = "ext3"


@posix_only("closing a shell's standard streams")
@unittest.skipIf(RUNNER, "an emulator's own files would take the closed streams' numbers")
class ClosedStandardStreams(AdverseTest):
    def run_closed(self, redirection, *args):
        return subprocess.run(
            ["sh", "-c", 'exec "$@" ' + redirection, "sh"]
            + RUNNER + [program("patchapply")] + [str(a) for a in args],
            capture_output=True, timeout=TIMEOUT)

    def test_closed_stdout_patches_and_says_the_line_is_lost(self):
        result = self.run_closed(">&-", self.base, self.patch)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         r"\Apatchapply: cannot write the result line to standard output; "
                         r"'.*base\.bin' is complete\n\Z")
        self.assertTrue(files_equal(self.base, self.target))

    def test_closed_stderr_is_a_normal_run(self):
        result = self.run_closed("2>&-", self.base, self.patch)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(int(RESULT.search(result.stdout).group(1), 16),
                         crc32_of_file(self.target))
        self.assertTrue(files_equal(self.base, self.target))

    def test_closed_stdin_takes_no_file(self):
        out = self.path("out")
        result = self.run_closed("<&-", self.base, self.patch, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(files_equal(out, self.target))


@posix_only("signals, /dev/fd")
@unittest.skipIf(RUNNER, "the program must be the process that is watched")
class Signals(AdverseTest):
    def test_sigquit_removes_the_temporary_file(self):
        out = self.path("out")
        for old in (None, b"old output"):
            with self.subTest(existing=old is not None):
                self.prepare_output(out, old)
                before = self.listing()
                process, _ = self.start_stalled(self.base, self.patch, out)
                self.assertEqual(len(temporary_files(self.dir)), 1)
                process.send_signal(signal.SIGQUIT)
                status, stderr = self.finish(process)
                self.assertEqual(status, -signal.SIGQUIT, stderr)
                self.assert_old_or_absent(out, old)
                self.assertEqual(self.listing(), before, "a leftover")

    def start(self, name, *args, **kwargs):
        kwargs.setdefault("preexec_fn", no_core_dump)
        return super().start(name, *args, **kwargs)

    def test_print_crc_into_its_own_stdout_is_refused(self):
        stream = self.path("stream")
        with open(stream, "wb") as f:
            result = run("patchmake", "--print-crc", self.target, self.base, "/dev/fd/1",
                         timeout=TIMEOUT, stdout=f)
        self.assert_one_line(result.returncode, result.stderr, 1, "standard output")
        self.assertEqual(self.content(stream), b"")
        # Without --print-crc the patch may go there.
        with open(stream, "wb") as f:
            result = run("patchmake", self.target, self.base, "/dev/fd/1",
                         timeout=TIMEOUT, stdout=f)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.content(stream), self.patch_data)


if __name__ == "__main__":
    unittest.main()
