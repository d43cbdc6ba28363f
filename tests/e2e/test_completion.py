"""The bash completion of the three programs: options for a word that begins
with "-", files otherwise, nothing for a CRC value, files after "--"."""
import os
import shutil
import subprocess
import unittest

from e2e_support import TempDirTest, posix_only

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "bash-completion",
                      "patchtools")


def complete(words, cwd):
    """COMPREPLY for the command line `words`, the last being completed."""
    line = " ".join(words)
    script = (
        'source "$1"; shift\n'
        'COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
        '_patchtools "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
        'printf "%s\\n" "${COMPREPLY[@]}"\n')
    result = subprocess.run(["bash", "-c", script, "bash", os.path.abspath(SCRIPT)] + words,
                            cwd=cwd, capture_output=True, timeout=60)
    assert result.returncode == 0, (line, result.stderr)
    return sorted(w for w in result.stdout.decode().split("\n") if w)


@posix_only("bash")
@unittest.skipIf(shutil.which("bash") is None, "bash is not installed")
class Completion(TempDirTest):
    def setUp(self):
        super().setUp()
        for name in ("old.img", "new.img", "upd.pat", "-dash"):
            self.write(name, b"")

    def test_table(self):
        files = sorted(["old.img", "new.img", "upd.pat", "-dash"])
        cases = [
            (["patchmake", "--pr"], ["--print-crc"]),
            (["patchmake", "-"], ["--checked", "--force", "--help", "--json", "--print-crc",
                                  "--quiet", "--version", "-V", "-c", "-f", "-h", "-k", "-q"]),
            (["patchapply", "--r"], ["--resume"]),
            (["patchapply", "--jo"], ["--journal="]),
            (["patchapply", "--js"], ["--json"]),
            (["patchapply", "--journal", "=", "u"], ["upd.pat"]),
            (["patchapply", "--journal", "="], files),
            (["patchlist", "--s"], ["--stat", "--summary"]),
            (["patchmake", "new.img", "o"], ["old.img"]),
            (["patchmake", "new.img", "old.img", "-c", "u"], ["upd.pat"]),
            (["patchapply", "--d"], ["--dry-run"]),
            (["patchapply", "--ex"], ["--expect-crc="]),
            (["patchapply", "--che"], ["--check"]),
            (["patchapply", "-e", ""], []),
            (["patchapply", "-qe", ""], []),
            (["patchapply", "--expect-crc", ""], []),
            (["patchapply", "old.img", ""], files),
            (["patchlist", "--"], ["--help", "--json", "--stat", "--summary", "--version"]),
            (["patchlist", "--", "-"], ["-dash"]),
            (["patchlist", "up"], ["upd.pat"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(words, self.dir), expected)


if __name__ == "__main__":
    unittest.main()
