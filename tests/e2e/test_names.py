"""Names with control bytes in messages: each message stays one line on
standard error, with the name's line feeds, escapes and other control bytes
written as the shell's $'...' escapes, and none of those bytes reaches
standard output or error as it is."""
import os
import re
import signal
import subprocess
import unittest

from e2e_support import RUNNER, TempDirTest, posix_only, program, run

LINE_FEED = "a\nb"
LINE_FEED_SHOWN = b"'a'$'\\n''b'"
ESCAPE = "p\x1b[31m"
ESCAPE_SHOWN = b"'p'$'\\033''[31m'"

# A control byte other than the line feed that ends each line.
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")


@posix_only("a Windows file name cannot hold control bytes")
class NamesOnOneLine(TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("file", b"some bytes")
        self.write(ESCAPE, b"junk")  # not a patch: cut inside its header

    def assertClean(self, output, what):
        self.assertIsNone(CONTROL.search(output), "%s: %r" % (what, output))

    def test_each_program_says_it_on_one_line(self):
        f = self.path("file")
        cases = [
            # program and arguments, the name as shown
            (["patchmake", LINE_FEED, f, "p"], LINE_FEED_SHOWN),
            (["patchmake", f, "b\x1b[2J", "p"], b"'b'$'\\033''[2J'"),
            (["patchapply", LINE_FEED, f], LINE_FEED_SHOWN),
            (["patchapply", f, ESCAPE, "out"], ESCAPE_SHOWN),
            (["patchlist", LINE_FEED], LINE_FEED_SHOWN),
            (["patchlist", ESCAPE], ESCAPE_SHOWN),
            (["patchlist", "--summary", LINE_FEED], LINE_FEED_SHOWN),
            (["patchlist", "--summary", ESCAPE], ESCAPE_SHOWN),
            # DEL, and a carriage return that would hide the line's start
            (["patchapply", f, "x\x7f\ry"], b"'x'$'\\177\\r''y'"),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stderr.endswith(b"\n"), result.stderr)
                self.assertIn(shown, result.stderr)
                self.assertClean(result.stderr, "stderr")
                self.assertClean(result.stdout, "stdout")

    def test_summary_names_the_damaged_patch_escaped_on_its_verdict_line(self):
        result = run("patchlist", "--summary", ESCAPE, cwd=self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertClean(result.stdout, "stdout")
        verdict = [line for line in result.stdout.split(b"\n")
                   if line.startswith(b"Verdict:")]
        self.assertEqual(len(verdict), 1, result.stdout)
        self.assertIn(b"damaged patch " + ESCAPE_SHOWN + b" at byte 0", verdict[0])

    def test_bad_option_in_a_usage_error(self):
        result = run("patchlist", "--a\x1b[2Jb", "x")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         b"usage: patchlist PATCH\n"
                         b"patchlist: unknown option '--a'$'\\033''[2Jb'\n"
                         b"Try 'patchlist --help'.\n")

    @unittest.skipIf(RUNNER, "the signal must reach the program itself")
    def test_interrupt_line_of_a_fifo_patch(self):
        # Written through a FIFO, the patch cannot be taken back: an
        # interrupt says it is incomplete. Read once, the FIFO is open and
        # that line noted; the rest is drained so that the program can end.
        target = self.write("target", os.urandom(1 << 20))
        base = self.write("base", b"")
        fifo = self.path("f\nifo")
        os.mkfifo(fifo)
        process = subprocess.Popen([program("patchmake"), target, base, fifo],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            with open(fifo, "rb") as reader:
                reader.read(1)
                process.send_signal(signal.SIGINT)
                reader.read()
        finally:
            stderr = process.communicate()[1]
        self.assertEqual(stderr, b"patchmake: interrupted; '%s' is incomplete\n"
                         % fifo.replace("\n", "'$'\\n''").encode())


if __name__ == "__main__":
    unittest.main()
