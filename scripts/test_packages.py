#!/usr/bin/env python3
"""test_packages.py deb BUILD_DIR | zip ZIP: checks what ships.

deb: the one patchtools_*.deb in BUILD_DIR, unpacked with dpkg-deb -x into a
scratch root: its fields (architecture, dependencies, version), exactly the
expected files, the manual pages as in docs/man, the documents' links
leading to documents shipped beside them, the programs stripped and
hardened (hardening-check), then the demo against the programs it installs.
Then the library's packages (libpatchtools0, libpatchtools-dev,
python3-patchtools): their fields and files, the symbols file, the library
hardened, and the Python module making and applying a patch through the
unpacked library, and finding it by itself where both are unpacked into one
root, docs/examples/patch_files.py included.
zip: the Windows zip holds exactly the programs, README.md, LICENSE and the
manual pages as plain text with CR LF line ends."""
import glob
import gzip
import os
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ["patchmake", "patchapply", "patchlist"]
PAGES = ["patchmake.1", "patchapply.1", "patchlist.1", "patchformat.5"]
DOCS = ["library", "programs", "patch_format", "performance", "internals", "web"]


def fail(message):
    sys.exit("test_packages.py: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def check_links(folder):
    """The links of the Markdown documents in `folder` lead to documents
    shipped beside them (scripts/check_doc_links.py)."""
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts/check_doc_links.py"), folder],
                         capture_output=True, text=True)
    check(run.returncode == 0, "links that lead nowhere in %s:\n%s" % (folder, run.stderr))


def test_deb(build_dir):
    debs = glob.glob(os.path.join(build_dir, "patchtools_*.deb"))
    check(len(debs) == 1, "expected one patchtools_*.deb in %s, found %s" % (build_dir, debs))
    deb = debs[0]
    fields = {name: output("dpkg-deb", "-f", deb, name)
              for name in ("Package", "Version", "Architecture", "Depends", "Maintainer",
                           "Section", "Description")}
    check(fields["Package"] == "patchtools", "Package: %s" % fields["Package"])
    check(fields["Architecture"] == output("dpkg", "--print-architecture"),
          "Architecture: %s" % fields["Architecture"])
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    for library in ("libc6", "libstdc++6", "libgcc-s1"):
        check(library in depends, "Depends lacks %s: %s" % (library, fields["Depends"]))
    check(fields["Maintainer"] and fields["Description"], "Maintainer or Description missing")

    with tempfile.TemporaryDirectory(prefix="patchtools-deb-") as scratch:
        subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
        found = sorted(os.path.relpath(os.path.join(folder, name), scratch)
                       for folder, _, names in os.walk(scratch) for name in names)
        expected = sorted(
            ["usr/bin/" + p for p in PROGRAMS] +
            ["usr/share/man/man%s/%s.gz" % (page[-1], page) for page in PAGES] +
            ["usr/share/doc/patchtools/" + d for d in ("README.md", "changelog.gz", "copyright")] +
            ["usr/share/doc/patchtools/docs/%s.md" % d for d in DOCS] +
            ["usr/share/doc/patchtools/docs/web-page.png"] +
            ["usr/share/bash-completion/completions/" + p for p in PROGRAMS])
        check(found == expected, "files: %s, expected %s" % (found, expected))
        for page in PAGES:
            with gzip.open(os.path.join(scratch, "usr/share/man/man%s/%s.gz" % (page[-1], page))) as f:
                packed = f.read()
            with open(os.path.join(ROOT, "docs/man", page), "rb") as f:
                check(packed == f.read(), "%s differs from docs/man" % page)
        check_links(os.path.join(scratch, "usr/share/doc/patchtools"))
        with open(os.path.join(scratch, "usr/share/doc/patchtools/copyright")) as f:
            copyright = f.read()
        check(copyright.startswith("Format: ") and "License: Expat" in copyright,
              "copyright is not in the machine-readable format")
        bin_dir = os.path.join(scratch, "usr/bin")
        programs = [os.path.join(bin_dir, p) for p in PROGRAMS]
        for program in programs:
            check("not stripped" not in output("file", "-b", program), program + " is not stripped")
        # PIE, stack protector, fortify, relro and bindnow, as dpkg-buildflags
        # gives them on Debian 12, and control-flow protection, which the
        # build asks for itself.
        hardening = subprocess.run(["hardening-check"] + programs,
                                   capture_output=True, text=True)
        check(hardening.returncode == 0, "hardening-check:\n" + hardening.stdout + hardening.stderr)
        for program in PROGRAMS:
            version = output(os.path.join(bin_dir, program), "--version")
            check(version == "%s (patchtools) %s" % (program, fields["Version"]),
                  "%s --version: %s, package version %s" % (program, version, fields["Version"]))
        demo = subprocess.run(["sh", os.path.join(ROOT, "scripts/demo.sh"), bin_dir],
                              capture_output=True, text=True)
        check(demo.returncode == 0 and "out.bin equals new.bin" in demo.stdout,
              "the demo against the package failed:\n" + demo.stdout + demo.stderr)
    print("test_packages.py: %s: fields, files and demo as expected" % os.path.basename(deb))
    test_library_debs(build_dir, fields["Version"])


def unpacked_files(deb, scratch):
    subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
    return sorted(os.path.relpath(os.path.join(folder, name), scratch)
                  for folder, folders, names in os.walk(scratch)
                  for name in names + [f for f in folders
                                       if os.path.islink(os.path.join(folder, f))])


def test_library_debs(build_dir, version):
    arch = output("dpkg", "--print-architecture")
    multiarch = output("dpkg-architecture", "-qDEB_HOST_MULTIARCH")
    lib = "usr/lib/%s/" % multiarch
    doc = "usr/share/doc/%s/"
    packages = {
        "libpatchtools0": (arch, "libs", [lib + "libpatchtools.so.0", lib + "libpatchtools.so.0.1.0"]),
        "libpatchtools-dev": (arch, "libdevel", [
            "usr/include/patchtools.h", lib + "libpatchtools.so", lib + "libpatchtools.a",
            lib + "pkgconfig/patchtools.pc"] + [
            lib + "cmake/patchtools/" + f for f in (
                "patchtoolsConfig.cmake", "patchtoolsConfigVersion.cmake",
                "patchtoolsTargets.cmake", "patchtoolsTargets-none.cmake")] + [
            doc % "libpatchtools-dev" + "library.md", doc % "libpatchtools-dev" + "patch_format.md"] + [
            "usr/share/patchtools/device/" + f for f in ("pt_device.c", "pt_device.h")]),
        "python3-patchtools": ("all", "python", [
            "usr/lib/python3/dist-packages/patchtools/__init__.py"]),
    }
    with tempfile.TemporaryDirectory(prefix="patchtools-lib-") as scratch:
        for name, (architecture, section, files) in packages.items():
            debs = glob.glob(os.path.join(build_dir, "%s_%s_%s.deb" % (name, version, architecture)))
            check(len(debs) == 1, "expected one %s package in %s" % (name, build_dir))
            for field, value in (("Architecture", architecture), ("Section", section)):
                got = output("dpkg-deb", "-f", debs[0], field)
                check(got == value, "%s: %s: %s, expected %s" % (name, field, got, value))
            root = os.path.join(scratch, name)
            found = unpacked_files(debs[0], root)
            expected = sorted(files + [doc % name + "changelog.gz", doc % name + "copyright"])
            check(found == expected, "%s files: %s, expected %s" % (name, found, expected))
        check_links(os.path.join(scratch, "libpatchtools-dev", doc % "libpatchtools-dev"))
        symbols = output("dpkg-deb", "-I", glob.glob(os.path.join(
            build_dir, "libpatchtools0_*.deb"))[0], "symbols")
        check(symbols.startswith("libpatchtools.so.0 libpatchtools0 #MINVER#") and
              " pt_feed@PATCHTOOLS_0 " in symbols, "libpatchtools0's symbols file:\n" + symbols)
        library = os.path.join(scratch, "libpatchtools0", lib, "libpatchtools.so.0")
        hardening = subprocess.run(["hardening-check", library], capture_output=True, text=True)
        check(hardening.returncode == 0, "hardening-check:\n" + hardening.stdout + hardening.stderr)
        module = os.path.join(scratch, "python3-patchtools", "usr/lib/python3/dist-packages")
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        script = (
            "import os, sys, zlib, patchtools\n"
            "os.chdir(sys.argv[1])\n"
            "open('old', 'wb').write(bytes(range(256)) * 100)\n"
            "open('new', 'wb').write(bytes(range(255, -1, -1)) * 101)\n"
            "crc = patchtools.make('new', 'old', 'p', checked=True)\n"
            "patchtools.apply('old', 'p', expect_crc=crc)\n"
            "assert open('old', 'rb').read() == open('new', 'rb').read()\n")
        run = subprocess.run(["/usr/bin/python3", "-c", script, work], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=module, PATCHTOOLS_LIBRARY=library))
        check(run.returncode == 0, "the Python module against the package's library:\n" + run.stderr)
        # Both packages in one root, as the system's Python has them: the
        # module finds the library under its own prefix, and the example of
        # docs/library.md runs.
        system = os.path.join(scratch, "system")
        for name in ("libpatchtools0", "python3-patchtools"):
            unpacked_files(glob.glob(os.path.join(build_dir, "%s_%s_*.deb" % (name, version)))[0],
                           system)
        env = {k: v for k, v in os.environ.items() if k not in ("PATCHTOOLS_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = os.path.join(system, "usr/lib/python3/dist-packages")
        run = subprocess.run(["/usr/bin/python3", "-c", "import patchtools; print(patchtools._lib._name)"],
                             capture_output=True, text=True, env=env)
        check(run.returncode == 0 and run.stdout.strip() == os.path.join(system, lib, "libpatchtools.so.0"),
              "the packaged module does not find the packaged library:\n" + run.stdout + run.stderr)
        example = os.path.join(scratch, "example")
        os.mkdir(example)
        run = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "docs/examples/patch_files.py")],
                             cwd=example, capture_output=True, text=True, env=env)
        check(run.returncode == 0 and "the result's crc32: " in run.stdout,
              "docs/examples/patch_files.py against the packages:\n" + run.stdout + run.stderr)
    print("test_packages.py: the library's packages: fields, files, symbols and module as expected")


def test_zip(path):
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        expected = sorted([p + ".exe" for p in PROGRAMS] + ["README.md", "LICENSE"] +
                          [page[:-2] + ".txt" for page in PAGES])
        check(names == expected, "zip holds %s, expected %s" % (names, expected))
        for program in PROGRAMS:
            check(z.read(program + ".exe")[:2] == b"MZ", program + ".exe is not a Windows program")
        with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
            check(z.read("LICENSE") == f.read(), "LICENSE differs")
        for page in PAGES:
            text = z.read(page[:-2] + ".txt")
            check(b"\x08" not in text, page + ": overstrike left in the text")
            lines = text.split(b"\n")
            check(all(line.endswith(b"\r") for line in lines[:-1]) and lines[-1] == b"",
                  page + ": lines do not end in CR LF")
            check(b"\r\nNAME\r\n" in text and b"\r\nSEE ALSO\r\n" in text,
                  page + ": not a rendered manual page")
    print("test_packages.py: %s: contents as expected" % os.path.basename(path))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("deb", "zip"):
        sys.exit("usage: test_packages.py deb BUILD_DIR | zip ZIP")
    test_deb(sys.argv[2]) if sys.argv[1] == "deb" else test_zip(sys.argv[2])
