"""The programs as scripts use them: -q into a pipe gives a plain last line,
a failure after a progress line leaves whole lines on stdout, and --json
gives one object that Python's json module reads, with the run's facts."""
import json
import os
import subprocess
import unittest
import zlib

from e2e_support import RUNNER, UNDER_WINE, TempDirTest, edited, posix_only, program, run

BASE = bytes((i * 31 + 7) % 253 for i in range(300_000))
TARGET = edited(BASE, [5, 70_000, 150_000], 0xA5) + b"appended" * 40


def crc_text(data):
    return "%08X" % zlib.crc32(data)


class Scripts(TempDirTest):
    def setUp(self):
        super().setUp()
        self.base = self.write("base", BASE)
        self.target = self.write("target", TARGET)
        self.patch = self.path("patch")
        self.checked = self.path("checked.pat")
        for args in ([self.target, self.base, self.patch],
                     ["-k", self.target, self.base, self.checked]):
            made = run("patchmake", *args)
            self.assertEqual(made.returncode, 0, made.stderr)

    def json_of(self, result, status):
        """The one object on stdout, after checking the exit status and that
        nothing else is there."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertTrue(result.stdout.endswith(b"\n") and result.stdout.count(b"\n") == 1,
                        result.stdout)
        self.assertNotIn(b"\r", result.stdout)
        return json.loads(result.stdout)


class QuietIntoAPipe(Scripts):
    def test_the_last_line_is_plain(self):
        crc = crc_text(TARGET)
        cases = [
            (["-q", "base", "patch", "out"], "Done. Result crc32=%s\n" % crc),
            (["-q", "base", "patch"], "Done. Result crc32=%s\n" % crc),
            (["-qn", "base", "patch", "out"], "Checked. Result crc32=%s\n" % crc),
            (["--quiet", "--check", "base", "checked.pat"], "Checked. Result crc32=%s\n" % crc),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.write("base", BASE)
                result = run("patchapply", *args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout, line.encode())

    def test_without_quiet_the_bytes_stay(self):
        result = run("patchapply", "base", "patch", "out", cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, rb"\A(\rPatching file\.\.\. \d+%% done\.)+"
                         rb"\rDone\. Result crc32=%s   \n\Z" % crc_text(TARGET).encode())

    @posix_only("a pseudo-terminal as standard output")
    @unittest.skipIf(UNDER_WINE, "Wine's console is not a pseudo-terminal")
    def test_on_a_terminal_the_bytes_stay(self):
        import pty
        import tty
        from test_options import read_terminal
        primary, secondary = pty.openpty()
        self.addCleanup(os.close, primary)
        tty.setraw(secondary)
        process = subprocess.Popen(RUNNER + [program("patchapply"), "-q", self.base, self.patch,
                                             self.path("out")],
                                   stdin=subprocess.DEVNULL, stdout=secondary,
                                   stderr=subprocess.PIPE)
        os.close(secondary)
        received = read_terminal(primary, ended=process)
        _, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, err), (0, b""))
        self.assertEqual(received, b"\rDone. Result crc32=%s   \n" % crc_text(TARGET).encode())


class AFailureEndsTheProgressLine(Scripts):
    def test_stdout_holds_whole_lines(self):
        # A wrong --expect-crc is found once the result is made, after the
        # first progress line.
        wrong = "%08X" % (zlib.crc32(TARGET) ^ 1)
        cases = [
            ["-e", wrong, self.base, self.patch, self.path("out")],
            ["--check", "-e", wrong, self.base, self.patch],
            ["-e", wrong, self.base, self.patch],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run("patchapply", *args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"not the expected", result.stderr)
                self.assertRegex(result.stdout,
                                 rb"\A(\r(Patching file|Checking patch)\.\.\. \d+% done\.)+\n\Z")
        self.assertEqual(self.read("base"), BASE)


class Json(Scripts):
    def test_patchapply(self):
        crc = crc_text(TARGET)
        common = {"ok": True, "form": "classic", "target_length": len(TARGET),
                  "patch_length": os.path.getsize(self.patch), "base_length": len(BASE),
                  "already_target": False, "crc32": crc}
        cases = [
            ("in-place", ["base", "patch"], {}),
            ("output", ["base", "patch", "out"], {"output": "out"}),
            ("check", ["--check", "base", "patch"], {}),
            ("output", ["-q", "base", "patch", "out"], {"output": "out"}),
        ]
        for mode, args, more in cases:
            with self.subTest(args=args):
                self.write("base", BASE)
                if os.path.exists(self.path("out")):
                    os.remove(self.path("out"))
                got = self.json_of(run("patchapply", "--json", *args, cwd=self.dir), 0)
                records = got.pop("records")
                replaced = got.pop("bytes_replaced")
                self.assertEqual(got, dict(common, mode=mode, base="base", patch="patch", **more))
                self.assertGreaterEqual(records, 3)
                self.assertGreaterEqual(replaced, 3 + 320)
                result = self.read("out" if "output" in more else "base")
                self.assertEqual(result, BASE if mode == "check" else TARGET)
                self.assertEqual(crc_text(result if mode != "check" else TARGET), got["crc32"])

    def test_patchapply_checked_and_already_the_target(self):
        got = self.json_of(run("patchapply", "--json", self.target, self.checked), 0)
        self.assertEqual((got["ok"], got["form"], got["already_target"], got["mode"]),
                         (True, "checked", True, "in-place"))
        self.assertEqual(got["patch_length"], os.path.getsize(self.checked))

    def test_patchapply_failures(self):
        wrong = zlib.crc32(TARGET) ^ 1
        short = self.write("short", BASE[:1000])
        cases = [
            (["-e", "%08X" % wrong, self.base, self.patch, self.path("out")],
             -62, "PT_E_EXPECTED_CRC", None, None),
            ([self.base, self.path("missing")], -60, "PT_E_SYSTEM", "patch",
             self.path("missing")),
            ([short, self.checked], -61, "PT_E_NOT_BASE", "base", short),
        ]
        for args, code, name, role, file_name in cases:
            with self.subTest(name=name):
                result = run("patchapply", "--json", *args)
                got = self.json_of(result, 1)
                self.assertFalse(got["ok"])
                self.assertEqual((got["error"]["code"], got["error"]["name"]), (code, name))
                self.assertTrue(got["error"]["text"])
                self.assertEqual(result.stderr, b"patchapply: " + got["message"].encode() + b"\n")
                if role is None:
                    self.assertNotIn("file", got)
                else:
                    self.assertEqual(got["file"], {"role": role, "name": file_name})
                self.assertEqual("system_error" in got, code == -60)
                self.assertFalse(got["partly_patched"])
        self.assertFalse(os.path.exists(self.path("out")))

    def test_patchmake(self):
        cases = [("classic", [], self.path("new.pat")),
                 ("checked", ["--checked"], self.path("new-checked.pat"))]
        for form, args, patch in cases:
            with self.subTest(form=form):
                got = self.json_of(run("patchmake", "--json", *args, self.target, self.base,
                                       patch), 0)
                listed = json.loads(run("patchlist", "--json", patch).stdout)
                expected = {"ok": True, "form": form, "target": self.target, "base": self.base,
                            "patch": patch, "target_length": len(TARGET),
                            "target_crc32": crc_text(TARGET), "base_length": len(BASE),
                            "patch_length": os.path.getsize(patch),
                            "records": listed["records"],
                            "bytes_replaced": listed["bytes_replaced"]}
                if form == "checked":
                    expected["base_crc32"] = crc_text(BASE)
                self.assertEqual(got, expected)
                self.assertGreaterEqual(got["records"], 3)

    def test_patchmake_failure_and_usage(self):
        got = self.json_of(run("patchmake", "--json", self.path("nothing"), self.base,
                               self.path("new.pat")), 1)
        self.assertEqual((got["ok"], got["error"]["name"], got["file"]),
                         (False, "PT_E_SYSTEM", {"role": "target", "name": self.path("nothing")}))
        self.assertTrue(got["message"].startswith("cannot open '%s'" % self.path("nothing")))
        usage = run("patchmake", "--json", self.target, self.base, "-")
        self.assertEqual((usage.returncode, usage.stdout), (2, b""))

    def test_patchlist(self):
        for name, form in (("patch", "classic"), ("checked.pat", "checked")):
            for args in (["--json"], ["--summary", "--json"]):
                with self.subTest(name=name, args=args):
                    got = self.json_of(run("patchlist", *args, self.path(name)), 0)
                    self.assertEqual((got["ok"], got["sound"], got["form"], got["target_length"]),
                                     (True, True, form, len(TARGET)))
                    self.assertGreaterEqual(got["records"], 3)
                    self.assertLess(got["first_offset"], got["last_offset"])
                    if form == "checked":
                        self.assertEqual((got["base_length"], got["base_crc32"],
                                          got["target_crc32"]),
                                         (len(BASE), crc_text(BASE), crc_text(TARGET)))

    def test_patchlist_damaged(self):
        data = bytearray(self.read("checked.pat"))
        self.write("cut.pat", bytes(data[:-30]))
        data[50] ^= 0xFF
        self.write("flipped.pat", bytes(data))
        for name in ("cut.pat", "flipped.pat"):
            with self.subTest(name=name):
                result = run("patchlist", "--json", self.path(name))
                got = self.json_of(result, 1)
                self.assertEqual((got["ok"], got["sound"], got["form"]), (False, False, "checked"))
                self.assertEqual(got["fault"], got["message"])
                self.assertEqual(result.stderr, b"patchlist: " + got["message"].encode() + b"\n")
        got = self.json_of(run("patchlist", "--json", self.path("missing")), 1)
        self.assertEqual(set(got), {"ok", "patch", "message"})

    def test_names_are_always_valid_json(self):
        if UNDER_WINE:
            self.skipTest("names of any bytes are POSIX's")
        name = b"a\x01\xff\xc3\xa9\"\\.pat"
        path = os.path.join(os.fsencode(self.dir), name)
        with open(path, "wb") as f:
            f.write(self.read("patch"))
        result = subprocess.run(RUNNER + [program("patchlist"), "--json", path],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"a\\u0001\\u00FF\xc3\xa9\\\"\\\\.pat", result.stdout)
        got = json.loads(result.stdout)
        self.assertEqual(os.path.basename(got["patch"]), 'a\x01\xff\xe9"\\.pat')


if __name__ == "__main__":
    unittest.main()
