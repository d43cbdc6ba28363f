"""Where the Python module finds the library: beside itself, in the build
tree, under the prefix it was installed in, or a clear ImportError; and the
module installed as users install it, by make install's rules and by pip
into a venv, running the Python example of docs/library.md."""
import os
import shutil
import subprocess
import sys

import pytest

import patchtools

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
LIBRARY = os.environ.get("PATCHTOOLS_LIBRARY")
BUILD = os.environ.get("PATCHTOOLS_BUILD_DIR")
CMAKE = os.environ.get("PATCHTOOLS_CMAKE")
EXAMPLE = os.path.join(SOURCE, "docs", "examples", "patch_files.py")
MODULE = os.path.join(SOURCE, "python", "patchtools", "__init__.py")

needs_library = pytest.mark.skipif(not LIBRARY,
                                   reason="PATCHTOOLS_LIBRARY not set")


def _python(python, code_or_file, cwd, path=None, args=()):
    """Runs Python as a user would: no PATCHTOOLS_LIBRARY, no library path."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PATCHTOOLS_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    if path is not None:
        env["PYTHONPATH"] = path
    command = ([python, code_or_file] if code_or_file.endswith(".py")
               else [python, "-c", code_or_file])
    return subprocess.run(command + list(args), cwd=cwd, env=env,
                          capture_output=True, text=True)


WHICH = "import patchtools; print(patchtools._lib._name)"


def _module_in(folder):
    os.makedirs(os.path.join(folder, "patchtools"))
    shutil.copy(MODULE, os.path.join(folder, "patchtools", "__init__.py"))
    return os.path.join(folder, "patchtools")


def test_without_a_library_the_import_error_says_where_it_looked(tmp_path):
    _module_in(tmp_path / "site")
    run = _python(sys.executable, "import patchtools", tmp_path,
                  str(tmp_path / "site"))
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: patchtools: cannot find "
                           "libpatchtools.so.0")
    assert str(tmp_path / "site" / "patchtools") in last
    assert "PATCHTOOLS_LIBRARY" in last and "LD_LIBRARY_PATH" in last
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"),
               PATCHTOOLS_LIBRARY=str(tmp_path / "absent.so"))
    run = subprocess.run([sys.executable, "-c", "import patchtools"],
                         env=env, capture_output=True, text=True)
    assert "PATCHTOOLS_LIBRARY names, %s" % (tmp_path / "absent.so") in \
        run.stderr


@needs_library
@pytest.mark.parametrize("layout", ["beside", "lib", "multiarch"])
def test_the_library_is_found_beside_the_module_or_under_its_prefix(
        tmp_path, layout):
    multiarch = getattr(sys.implementation, "_multiarch", None)
    if layout == "multiarch" and not multiarch:
        pytest.skip("this Python names no multiarch folder")
    prefix = tmp_path / "prefix"
    site = prefix / "lib" / "python3" / "dist-packages"
    folder = _module_in(site)
    where = {"beside": folder, "lib": prefix / "lib",
             "multiarch": prefix / "lib" / (multiarch or "")}[layout]
    os.makedirs(where, exist_ok=True)
    shutil.copy(LIBRARY, os.path.join(where, "libpatchtools.so.0"))
    run = _python(sys.executable, WHICH, tmp_path, str(site))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == os.path.join(where, "libpatchtools.so.0")


@needs_library
def test_from_the_source_tree_the_build_trees_library_is_found(tmp_path):
    if os.path.dirname(LIBRARY) not in (os.path.join(SOURCE, "build"),
                                        os.path.join(SOURCE, "build-release")):
        pytest.skip("the library was built outside the tree's build folders")
    run = _python(sys.executable, WHICH, tmp_path,
                  os.path.join(SOURCE, "python"))
    assert run.returncode == 0, run.stderr
    assert os.path.dirname(run.stdout.strip()) in (
        os.path.join(SOURCE, "build"), os.path.join(SOURCE, "build-release"))


def _runs_the_example(python, path, folder):
    os.makedirs(folder)
    run = _python(python, EXAMPLE, folder, path)
    assert run.returncode == 0, run.stderr
    crc = patchtools.crc32((folder / "new.img").read_bytes())
    assert run.stdout.splitlines()[-1] == "the result's crc32: %08X" % crc
    assert "cannot open 'lost.img'" in run.stdout
    assert (folder / "new-copy.img").read_bytes() == \
        (folder / "new.img").read_bytes()


@pytest.mark.skipif(not (BUILD and CMAKE), reason="no build to install")
def test_the_example_runs_from_an_installed_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                   check=True, capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    run = _python(sys.executable, WHICH, tmp_path, str(site))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().startswith(str(prefix / "lib"))
    _runs_the_example(sys.executable, str(site), tmp_path / "work")


@needs_library
def test_pip_installs_the_module_into_a_venv(tmp_path):
    # The tree as pip sees it, with a built library in its build folder;
    # the venv takes Debian's setuptools and wheel from the system.
    tree = tmp_path / "tree"
    os.makedirs(tree / "build")
    for name in ("pyproject.toml", "setup.py", "LICENSE"):
        shutil.copy(os.path.join(SOURCE, name), tree)
    shutil.copytree(os.path.join(SOURCE, "python"), tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(LIBRARY, tree / "build" / "libpatchtools.so.0")
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv",
                           "--system-site-packages", venv],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no venv here (Debian: python3-venv): " + made.stderr)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PATCHTOOLS_LIBRARY", "PYTHONPATH")}
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", "."], cwd=tree, env=env,
        capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    run = _python(python, WHICH, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().startswith(str(venv))
    _runs_the_example(python, None, tmp_path / "work")
    shutil.rmtree(tree)
    run = _python(python, "import patchtools; print(patchtools.version())",
                  tmp_path)
    assert run.stdout.strip() == patchtools.version()


def test_pyproject_gives_the_librarys_version():
    with open(os.path.join(SOURCE, "pyproject.toml")) as f:
        assert 'version = "%s"\n' % patchtools.version() in f.read()
