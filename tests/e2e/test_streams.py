"""Patches through the standard streams and pipes: "-" as PATCH (standard
output for patchmake, standard input for patchapply and patchlist), FIFOs,
and streams that are cut short or fail part-way."""
import os
import signal
import subprocess
import time
import unittest
import zlib

from e2e_support import (RUNNER, TempDirTest, edited, parse_patch, posix_only, program, record,
                         run, u64)
from test_reliability import blocked_reading_stdin, blocked_writing_stdout, default_signals


BASE = bytes((i * 13 + 1) % 251 for i in range(300_000))
# The same length as the base: a patch cut short then takes nothing from
# beyond the base, and only its records tell.
TARGET = edited(BASE, [7, 1000, 1001, 70_000, 200_000, 299_999], 0x5A)


def command(name, *args):
    return RUNNER + [program(name)] + [str(a) for a in args]


def result_line(crc):
    """-q's last line where stdout is not a terminal: a plain line."""
    return b"Done. Result crc32=%08X\n" % crc


class Streams(TempDirTest):
    def setUp(self):
        super().setUp()
        self.base = self.write("base", BASE)
        self.target = self.write("target", TARGET)
        self.patch = self.path("patch")
        made = self.run_here("patchmake", self.target, self.base, self.patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.patch_bytes = self.read("patch")
        self.crc = zlib.crc32(TARGET)

    def run_here(self, name, *args, **kwargs):
        """run() in the test's folder: a program that took "-" for a file
        name would leave it there, not in the source tree."""
        kwargs.setdefault("cwd", self.dir)
        return run(name, *args, **kwargs)

    def apply_from_stdin(self, data, *args):
        return self.run_here("patchapply", *args, input=data)

    def assert_untouched(self):
        self.assertEqual(self.read("base"), BASE)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_patchmake_to_stdout_then_patchapply_from_stdin(self):
        maker = subprocess.Popen(command("patchmake", "-c", self.target, self.base, "-"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        applier = subprocess.Popen(command("patchapply", "-q", self.base, "-", self.path("out"),
                                           "-e", "%08X" % self.crc),
                                   stdin=maker.stdout, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.dir)
        maker.stdout.close()
        out, err = applier.communicate(timeout=300)
        _, maker_err = maker.communicate(timeout=300)
        self.assertEqual(maker.returncode, 0, maker_err)
        # --print-crc goes to stderr: stdout carries the patch.
        self.assertEqual(maker_err.replace(b"\r\n", b"\n"), b"Target crc32=%08X\n" % self.crc)
        self.assertEqual((applier.returncode, err), (0, b""))
        self.assertEqual(out.replace(b"\r\n", b"\n"), result_line(self.crc))
        self.assertEqual(self.read("out"), TARGET)

    def test_patchmake_to_stdout_writes_the_same_patch(self):
        result = self.run_here("patchmake", self.target, self.base, "-")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, self.patch_bytes)
        self.assertFalse(os.path.exists(self.path("-")))

    def test_patchapply_in_place_from_stdin(self):
        result = self.apply_from_stdin(self.patch_bytes, "-q", self.base, "-")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, result_line(self.crc), b""))
        self.assertEqual(self.read("base"), TARGET)

    def test_patchlist_from_stdin(self):
        listing = self.run_here("patchlist", self.patch)
        self.assertEqual(listing.returncode, 0)
        result = self.run_here("patchlist", "-", input=self.patch_bytes)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, listing.stdout, b""))

    def test_stream_cut_at_a_record_boundary_is_refused_by_expect_crc(self):
        length, records = parse_patch(self.patch_bytes)
        self.assertGreater(len(records), 2)
        cut = u64(length) + b"".join(record(o, d) for o, d in records[:2])
        for outputs in ([self.path("out")], []):
            with self.subTest(in_place=not outputs):
                result = self.apply_from_stdin(cut, "-q", "-e", "%08X" % self.crc, self.base, "-",
                                               *outputs)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, rb"\Apatchapply: the result's crc32 is [0-9A-F]{8}, "
                                 rb"not the expected %08X; " % self.crc)
                self.assert_untouched()

    def test_stream_cut_inside_a_record_changes_nothing(self):
        # Inside the header, a record's offset, after an offset, inside the
        # second record's two data bytes, and one byte short of the end.
        for cut in (3, 8 + 5, 8 + 8, 8 + 10 + 9 + 1, len(self.patch_bytes) - 1):
            for outputs in ([self.path("out")], []):
                with self.subTest(cut=cut, in_place=not outputs):
                    result = self.apply_from_stdin(self.patch_bytes[:cut], self.base, "-",
                                                   *outputs)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertTrue(result.stderr.startswith(b"patchapply: damaged patch '-' at byte "),
                                    result.stderr)
                    self.assert_untouched()

    @posix_only("a shell that kills itself part-way through writing")
    def test_writer_killed_part_way_is_refused(self):
        cut = len(self.patch_bytes) // 2
        # The writer sends part of the patch, then dies by SIGKILL.
        writer = subprocess.Popen(["sh", "-c", 'head -c %d "$0"; kill -9 $$' % cut, self.patch],
                                  stdout=subprocess.PIPE)
        result = subprocess.run(command("patchapply", self.base, "-", self.path("out")),
                                stdin=writer.stdout, capture_output=True, timeout=300,
                                cwd=self.dir)
        writer.stdout.close()
        self.assertEqual(writer.wait(timeout=60), -9)
        if parse_patch_cut_on_boundary(self.patch_bytes, cut):
            self.skipTest("the cut fell on a record boundary")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertTrue(result.stderr.startswith(b"patchapply: damaged patch '-' at byte "))
        self.assert_untouched()

    @posix_only("FIFOs")
    def test_fifo_as_patch_for_all_three(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        made = self.run_here("patchmake", self.target, self.base, fifo)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        self.assertEqual(reader.communicate(timeout=60)[0], self.patch_bytes)
        for name, args in (("patchlist", [fifo]), ("patchapply", ["-q", self.base, fifo,
                                                                   self.path("out")])):
            with self.subTest(name=name):
                writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', self.patch, fifo])
                result = self.run_here(name, *args)
                writer.wait(timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read("out"), TARGET)

    @posix_only("a pseudo-terminal as standard output")
    def test_patchmake_refuses_a_terminal(self):
        import pty
        primary, secondary = pty.openpty()
        try:
            result = subprocess.run(command("patchmake", self.target, self.base, "-"),
                                    stdout=secondary, stderr=subprocess.PIPE, timeout=60,
                                    cwd=self.dir)
        finally:
            os.close(secondary)
            os.close(primary)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"patchmake: '-' is a terminal; not writing a binary "
                         b"patch there (redirect it to a file or a pipe)\n")

    @posix_only("Wine does not tell a standard handle inherited from a Unix file as the file "
                "that the same name opens")
    def test_patchmake_to_stdout_that_is_an_input_is_refused(self):
        with open(self.base, "ab") as out:
            result = self.run_here("patchmake", self.target, self.base, "-", stdout=out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"patchmake: '-' is one of the input files; not writing "
                         b"the patch there\n")
        self.assertEqual(self.read("base"), BASE)

    @posix_only("/proc, SIGSTOP")
    @unittest.skipIf(RUNNER, "the program must be the process that is watched")
    def test_patchmake_failing_part_way_leaves_a_stream_that_is_refused(self):
        # A dense target: the patch goes out in several writes, whole records
        # each. The run fails after the first (the target cut short while
        # it is read); what went down the pipe must not pass for a patch.
        target = bytes(b ^ 0xFF for b in BASE) * 8
        self.write("target", target)
        self.write("base", BASE * 8)
        read_end, write_end = os.pipe()
        maker = subprocess.Popen(command("patchmake", self.target, self.base, "-"),
                                 stdout=write_end, stderr=subprocess.PIPE, cwd=self.dir)
        os.close(write_end)
        try:
            deadline = time.monotonic() + 20
            while not blocked_writing_stdout(maker.pid):
                self.assertLess(time.monotonic(), deadline, "patchmake never filled the pipe")
                time.sleep(0.005)
            maker.send_signal(signal.SIGSTOP)
            os.truncate(self.target, len(target) // 2)
            maker.send_signal(signal.SIGCONT)
            with os.fdopen(read_end, "rb") as stream:
                sent = stream.read()
        finally:
            if maker.poll() is None:
                maker.kill()
        _, err = maker.communicate(timeout=60)
        self.assertEqual(maker.returncode, 1, err)
        self.assertRegex(err.decode(), r"\Apatchmake: '.*target' changed while being read.*; "
                         r"'-' is incomplete\n\Z")
        self.assertGreater(len(sent), 8)
        result = self.apply_from_stdin(sent, self.base, "-", self.path("out"))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"\Apatchapply: damaged patch '-' at byte \d+")
        self.assertFalse(os.path.exists(self.path("out")))
        listed = self.run_here("patchlist", "-", input=sent)
        self.assertEqual(listed.returncode, 1)

    @posix_only("signals, /proc")
    @unittest.skipIf(RUNNER, "the program must be the process that is watched")
    def test_patchmake_stopped_by_a_signal_leaves_a_stream_that_is_refused(self):
        # As a new user would: `timeout -s INT 0.9 patchmake new
        # old - > p.pat`. The base comes through a pipe, a part at a time:
        # while patchmake waits for the rest, what went out ends between
        # records, a well-formed shorter patch. The signal must end it where
        # no patch ends, as a failure does.
        target = bytes(b ^ 0xFF for b in BASE) * 8  # every byte differs
        self.write("target", target)
        base = BASE * 8
        self.write("base", base)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGPIPE):
            with self.subTest(signal=signum.name):
                sent_path = self.path("sent.pat")
                with open(sent_path, "wb") as sent:
                    maker = subprocess.Popen(command("patchmake", self.target, "-", "-"),
                                             stdin=subprocess.PIPE, stdout=sent,
                                             stderr=subprocess.PIPE, cwd=self.dir,
                                             preexec_fn=no_core_dump)
                try:
                    maker.stdin.write(base[:3 << 19])  # 1.5 MiB: a whole chunk and more
                    maker.stdin.flush()
                    deadline = time.monotonic() + 20
                    while not blocked_reading_stdin(maker.pid):
                        self.assertIsNone(maker.poll(), "patchmake ended early")
                        self.assertLess(time.monotonic(), deadline, "the base was never awaited")
                        time.sleep(0.001)
                    self.assertGreater(os.path.getsize(sent_path), 8, "nothing went out")
                    maker.send_signal(signum)
                    _, err = maker.communicate(timeout=60)
                finally:
                    if maker.poll() is None:
                        maker.kill()
                        maker.wait()
                self.assertEqual(maker.returncode, -signum, err)
                checked = self.run_here("patchapply", "--check", self.base, sent_path)
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertRegex(checked.stderr.decode(), r"\Apatchapply: damaged patch '.*' at byte")
                listed = self.run_here("patchlist", sent_path)
                self.assertEqual(listed.returncode, 1)
                self.assertEqual(err, b"patchmake: interrupted; '-' is incomplete\n")

    @posix_only("signals, /proc")
    @unittest.skipIf(RUNNER, "the program must be the process that is watched")
    def test_signal_ends_patchmake_although_the_stream_takes_nothing(self):
        # Ending the stream waits for the reader a second at most: a reader
        # that has stopped cannot hold a signalled program.
        self.write("target", bytes(b ^ 0xFF for b in BASE) * 8)
        self.write("base", BASE * 8)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        maker = subprocess.Popen(command("patchmake", self.target, self.base, "-"),
                                 stdout=write_end, stderr=subprocess.PIPE, cwd=self.dir,
                                 preexec_fn=default_signals)
        os.close(write_end)
        try:
            deadline = time.monotonic() + 20
            while not blocked_writing_stdout(maker.pid):
                self.assertIsNone(maker.poll(), "patchmake ended before filling the pipe")
                self.assertLess(time.monotonic(), deadline, "patchmake never filled the pipe")
                time.sleep(0.005)
            started = time.monotonic()
            maker.send_signal(signal.SIGTERM)
            _, err = maker.communicate(timeout=20)
        finally:
            if maker.poll() is None:
                maker.kill()
                maker.wait()
        self.assertEqual(maker.returncode, -signal.SIGTERM, err)
        self.assertLess(time.monotonic() - started, 5)

    @posix_only("Wine does not tell two standard handles inherited from one Unix file apart")
    def test_print_crc_with_stderr_on_the_patch_stream_is_refused(self):
        # 2>&1 with PATCH "-": the crc32 line would be appended to the patch.
        refusal = (b"patchmake: '-' is also the program's standard error, where the target's "
                   b"crc32 goes; not writing the patch there\n")
        with open(self.path("p2"), "wb") as out:
            result = self.run_here("patchmake", "-c", self.target, self.base, "-", stdout=out,
                                   stderr=out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.read("p2"), refusal)
        maker = subprocess.Popen(command("patchmake", "-c", self.target, self.base, "-"),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.dir)
        out, _ = maker.communicate(timeout=300)
        self.assertEqual((maker.returncode, out), (1, refusal))
        # Without --print-crc nothing goes to stderr: the patch as ever.
        with open(self.path("p3"), "wb") as out:
            result = self.run_here("patchmake", self.target, self.base, "-", stdout=out,
                                   stderr=out)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.read("p3"), self.patch_bytes)
        # Both on /dev/null: nothing to mix up.
        with open(os.devnull, "wb") as null:
            result = self.run_here("patchmake", "-c", self.target, self.base, "-", stdout=null,
                                   stderr=null)
        self.assertEqual(result.returncode, 0)

    def test_target_or_base_from_stdin_for_patchmake(self):
        for operands, stdin in (([self.target, "-"], self.base), (["-", self.base], self.target)):
            with self.subTest(operands=operands):
                with open(stdin, "rb") as f:
                    result = self.run_here("patchmake", *operands, self.path("p2"), stdin=f)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read("p2"), self.patch_bytes)
        # Through a pipe BASE works as it comes; TARGET, whose length goes
        # first, is read into a temporary file before.
        result = self.run_here("patchmake", self.target, "-", self.path("p3"), input=BASE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read("p3"), self.patch_bytes)
        result = self.run_here("patchmake", "-", self.base, self.path("p4"), input=TARGET)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read("p4"), self.patch_bytes)

    @posix_only("TMPDIR and the folders the temporary copy may use")
    def test_temporary_copy_leaves_nothing_and_falls_back_beside_output(self):
        tmp = self.path("tmp")
        os.mkdir(tmp)
        for tmpdir in (tmp, self.path("missing")):
            with self.subTest(tmpdir=tmpdir):
                env = dict(os.environ, TMPDIR=tmpdir)
                result = self.run_here("patchapply", "-q", self.base, "-", self.path("out"),
                             input=self.patch_bytes, env=env)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read("out"), TARGET)
                os.remove(self.path("out"))
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(sorted(os.listdir(self.dir)), ["base", "patch", "target", "tmp"])


def no_core_dump():
    """For preexec_fn: the default signals, and no core file from SIGQUIT."""
    import resource
    default_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def parse_patch_cut_on_boundary(patch, cut):
    """Whether `cut` bytes of `patch` end between two records."""
    p = 8
    while p < cut:
        code = patch[p + 8]
        p += 9 + (code or 256)
    return p == cut


if __name__ == "__main__":
    import unittest
    unittest.main()
