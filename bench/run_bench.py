"""Workload benchmark: our programs against the floors and peers a user has.

Makes the workloads in a temporary folder, warms the page cache, runs each
program and its references several times, alternating between them, and
prints a table of medians and of our time as a multiple of each reference.
Only the ratios mean something on a shared machine: the two sides of a ratio
ran in the same loop, under the same load.

    python3 bench/run_bench.py BUILD_DIR [--reps N] [--dir PARENT] [--quick]

Workloads (all made here, from a fixed seed):
  W1  a 1 GiB random base; the target has 2000 scattered edits of 1-300 bytes
  W2  a 1 GiB base and a 1 GiB target that differs in every byte
  W3  the target is the base plus 256 MiB appended
  W4  the patch of a 32 MiB dense pair (about 33 MiB), listed to /dev/null
Peak memory comes from /usr/bin/time's maximum resident set size.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30
MIB = 1 << 20
TIME = "/usr/bin/time"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --- Making the workloads ----------------------------------------------------

def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 64 * MIB)
            f.write(os.urandom(n))  # fast; the edits below use the seed
            left -= n


COMPLEMENT = bytes(255 - i for i in range(256))


def write_complement(src, dst):
    """Every byte differs from the source's byte at the same offset."""
    with open(src, "rb") as f, open(dst, "wb") as g:
        while True:
            chunk = f.read(64 * MIB)
            if not chunk:
                return
            g.write(chunk.translate(COMPLEMENT))


def copy(src, dst, size=None):
    with open(src, "rb") as f, open(dst, "wb") as g:
        left = size if size is not None else os.path.getsize(src)
        while left:
            chunk = f.read(min(left, 64 * MIB))
            if not chunk:
                return
            g.write(chunk)
            left -= len(chunk)


def scatter_edits(path, count, rng):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        for _ in range(count):
            n = rng.randint(1, 300)
            f.seek(rng.randrange(0, size - n))
            old = f.read(n)
            f.seek(-n, 1)
            f.write(old.translate(COMPLEMENT))


def warm(*paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(16 * MIB):
                pass


# --- Running and timing --------------------------------------------------------

class Command:
    """One program run: argv, where its standard output goes, and how to set
    up before each run (outside the timing)."""

    def __init__(self, label, argv, stdout=os.devnull, before=None):
        self.label = label
        self.argv = [str(a) for a in argv]
        self.stdout = stdout
        self.before = before
        self.times = []
        self.rss_kib = 0

    def run(self, workdir):
        if self.before:
            self.before()
        rss_file = os.path.join(workdir, "rss.txt")
        argv = [TIME, "-f", "%M", "-o", rss_file] + self.argv
        with open(self.stdout, "wb") as out:
            start = time.perf_counter()
            result = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (
                " ".join(self.argv), result.returncode,
                result.stderr.decode(errors="replace")))
        with open(rss_file) as f:
            self.rss_kib = max(self.rss_kib, int(f.read().split()[-1]))
        self.times.append(elapsed)

    @property
    def median(self):
        return statistics.median(self.times)


def measure(commands, reps, workdir):
    """Runs the commands in turn, `reps` rounds; the order rotates each round
    so that none always runs right after the same one."""
    for r in range(reps):
        k = r % len(commands)
        for c in commands[k:] + commands[:k]:
            c.run(workdir)
    return commands


def remover(*paths):
    def remove():
        for p in paths:
            if os.path.exists(p):
                os.remove(p)
    return remove


# --- The table -------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, ref, target=None, faster=False):
        """A row: `ours` against `ref`. The ratio is ours / ref, or ref / ours
        (how many times faster) where `faster` is set; `target` is the bound
        with its sense, e.g. ("<=", 1.1) or (">=", 10)."""
        if faster:
            ratio = ref.median / ours.median
        else:
            ratio = ours.median / ref.median
        verdict = ""
        if target:
            sense, bound = target
            ok = ratio <= bound if sense == "<=" else ratio >= bound
            verdict = ("met" if ok else "MISSED") + " (%s %g)" % (sense, bound)
        self.rows.append((what, "%.3f s" % ours.median, ref.label,
                          "%.3f s" % ref.median,
                          ("%.1f x faster" if faster else "%.2f") % ratio,
                          verdict))

    def add_text(self, what, ours, ref_label, ref_value, ratio, verdict):
        self.rows.append((what, ours, ref_label, ref_value, ratio, verdict))

    def render(self):
        head = ("What", "Ours", "Reference", "Reference time", "Ratio", "Target")
        lines = ["| " + " | ".join(head) + " |",
                 "|" + "|".join("---" for _ in head) + "|"]
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def peak_row(table, what, commands):
    ours = commands[0]
    peers = ", ".join("%s %.1f MiB" % (c.label, c.rss_kib / 1024.0)
                      for c in commands[1:])
    table.add_text(what, "%.1f MiB" % (ours.rss_kib / 1024.0), peers, "", "", "")


# --- Workloads ---------------------------------------------------------------------

def crc_rows(table, build, quick):
    exe = os.path.join(build, "bench", "crc32_bench")
    if not os.path.exists(exe):
        log("no %s: CRC rows skipped" % exe)
        return
    out = subprocess.run([exe, "--benchmark_format=json",
                          "--benchmark_min_time=%s" % ("0.05" if quick else "0.5")],
                         stdout=subprocess.PIPE, check=True).stdout
    results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    targets = {"pclmul": 25.0, "vpclmul": 60.0, "portable": 2.0}
    for name, b in results.items():
        path = name.split("/")[0].replace("BM_Crc32_", "")
        if b.get("error_occurred"):
            table.add_text("CRC-32 %s, 64 KiB blocks" % path, "not run",
                           "", "", "", b.get("error_message", ""))
            continue
        gbs = b["bytes_per_second"] / 1e9
        bound = targets.get(path)
        verdict = ""
        if bound:
            verdict = ("met" if gbs >= bound else "MISSED") + " (>= %g GB/s)" % bound
        table.add_text("CRC-32 %s, 64 KiB blocks" % path, "%.1f GB/s" % gbs,
                       "", "", "", verdict)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--peer-reps", type=int, default=3)
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    parser.add_argument("--quick", action="store_true",
                        help="small files, one round: checks the harness only")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    make = os.path.join(build, "patchmake")
    apply_ = os.path.join(build, "patchapply")
    list_ = os.path.join(build, "patchlist")
    size = 16 * MIB if args.quick else GIB
    reps = 1 if args.quick else args.reps
    peer_reps = 1 if args.quick else args.peer_reps

    need = 8 * size + 2 * 256 * MIB
    free = shutil.disk_usage(args.dir).free
    if free < need:
        raise SystemExit("need %d MiB free in %s, have %d MiB" % (
            need // MIB, args.dir, free // MIB))
    for tool in (TIME, "xdelta3", "bsdiff", "bspatch", "cmp", "dd", "od"):
        if not shutil.which(tool):
            raise SystemExit("missing %s (Debian packages: time, xdelta3, bsdiff)" % tool)

    work = tempfile.mkdtemp(prefix="patchtools-bench-", dir=args.dir)
    table = Table()
    try:
        run_all(table, work, make, apply_, list_, size, reps, peer_reps, args.quick)
        crc_rows(table, build, args.quick)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("Load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    print(table.render())


def run_all(table, work, make, apply_, list_, size, reps, peer_reps, quick):
    rng = random.Random(20240501)
    P = lambda name: os.path.join(work, name)
    cmd = Command

    # W1: sparse edits.
    log("W1: making %d MiB base and target" % (size // MIB))
    write_random(P("base"), size, rng)
    copy(P("base"), P("base_copy"))
    copy(P("base"), P("w1_target"))
    scatter_edits(P("w1_target"), 2000, rng)
    warm(P("base"), P("base_copy"), P("w1_target"))

    log("W1: making the patch")
    ours = cmd("patchmake", [make, P("w1_target"), P("base"), P("w1.pat")])
    read_floor = cmd("cat TARGET BASE >/dev/null", ["cat", P("w1_target"), P("base")])
    cmp_ = cmd("cmp COPY1 COPY2", ["cmp", P("base"), P("base_copy")])
    measure([ours, read_floor, cmp_], reps, work)
    table.add("patchmake W1", ours, read_floor, ("<=", 1.1))
    table.add("patchmake W1", ours, cmp_, ("<=", 1.0))
    xd_make = cmd("xdelta3 -e", ["xdelta3", "-e", "-f", "-s", P("base"),
                                 P("w1_target"), P("w1.xd")])
    measure([ours, xd_make], peer_reps, work)
    table.add("patchmake W1 vs xdelta3", ours, xd_make, (">=", 10), faster=True)
    peak_row(table, "peak RSS, making W1", [ours, xd_make])

    log("W1: applying to a new file")
    # Ours writes `out`, the references `ref_out`, so that the result can be
    # checked whatever ran last.
    out, ref_out = P("out"), P("ref_out")
    clear = remover(out, ref_out)
    clear_ours, clear_ref = remover(out), remover(ref_out)
    ours = cmd("patchapply", [apply_, P("base"), P("w1.pat"), out], before=clear_ours)
    dd = cmd("dd bs=64K", ["dd", "if=" + P("base"), "of=" + ref_out, "bs=64K",
                           "status=none"], before=clear_ref)
    cat_copy = cmd("cat BASE > OUT", ["cat", P("base")], stdout=ref_out,
                   before=clear_ref)
    xd_apply = cmd("xdelta3 -d", ["xdelta3", "-d", "-f", "-s", P("base"),
                                  P("w1.xd"), ref_out], before=clear_ref)
    measure([ours, dd, cat_copy], reps, work)
    table.add("patchapply W1, new file", ours, dd, ("<=", 1.1))
    table.add("patchapply W1, new file", ours, cat_copy, ("<=", 1.5))
    measure([ours, xd_apply], peer_reps, work)
    table.add("patchapply W1, new file vs xdelta3", ours, xd_apply, (">=", 2),
              faster=True)
    check_same(out, P("w1_target"))
    peak_row(table, "peak RSS, applying W1", [ours, xd_apply])
    clear()

    log("W1: applying in place")
    # Applying the same patch again leaves the target as it is, so one copy
    # serves every round.
    in_place = P("base_copy")
    ours_ip = cmd("patchapply in place", [apply_, in_place, P("w1.pat")])
    read_base = cmd("cat BASE >/dev/null", ["cat", P("base")])
    measure([ours_ip, read_base], reps, work)
    table.add("patchapply W1, in place", ours_ip, read_base, ("<=", 1.3))
    measure([ours_ip, xd_apply], peer_reps, work)
    table.add("patchapply W1, in place vs xdelta3 -d to a new file", ours_ip,
              xd_apply, (">=", 5), faster=True)
    check_same(in_place, P("w1_target"))
    clear()
    os.remove(in_place)

    log("W1, 64 MiB cut: bsdiff")
    cut = min(size, 64 * MIB)
    copy(P("base"), P("b64"), cut)
    copy(P("w1_target"), P("t64"), cut)
    clear64 = remover(P("o64"))
    ours_make = cmd("patchmake", [make, P("t64"), P("b64"), P("p64.pat")])
    bs_make = cmd("bsdiff", ["bsdiff", P("b64"), P("t64"), P("p64.bs")])
    # bsdiff takes a minute or more per run here: two rounds at most.
    measure([ours_make, bs_make], min(peer_reps, 2), work)
    table.add("patchmake W1 64 MiB vs bsdiff", ours_make, bs_make, None, faster=True)
    peak_row(table, "peak RSS, making W1 64 MiB", [ours_make, bs_make])
    ours_apply = cmd("patchapply", [apply_, P("b64"), P("p64.pat"), P("o64")],
                     before=clear64)
    bs_apply = cmd("bspatch", ["bspatch", P("b64"), P("o64"), P("p64.bs")],
                   before=clear64)
    measure([ours_apply, bs_apply], peer_reps, work)
    table.add("patchapply W1 64 MiB vs bspatch", ours_apply, bs_apply, None,
              faster=True)
    peak_row(table, "peak RSS, applying W1 64 MiB", [ours_apply, bs_apply])
    for n in ("b64", "t64", "o64", "p64.pat", "p64.bs", "w1_target", "w1.pat",
              "w1.xd"):
        remover(P(n))()

    def make_and_apply(workload, target, dd_source, apply_label):
        """Makes the patch of `target` against the base and applies it to a
        new file, each beside its floor; then removes what it made."""
        patch = P(workload + ".pat")
        warm(P("base"), target)
        ours = cmd("patchmake", [make, target, P("base"), patch])
        read_floor = cmd("cat TARGET BASE >/dev/null", ["cat", target, P("base")])
        measure([ours, read_floor], reps, work)
        table.add("patchmake " + workload, ours, read_floor)
        ours = cmd("patchapply", [apply_, P("base"), patch, out], before=clear_ours)
        dd = cmd("dd bs=64K", ["dd", "if=" + dd_source, "of=" + ref_out, "bs=64K",
                               "status=none"], before=clear_ref)
        measure([ours, dd], reps, work)
        table.add(apply_label, ours, dd)
        check_same(out, target)
        clear()
        remover(target, patch)()

    # W2: dense.
    log("W2: dense target")
    write_complement(P("base"), P("w2_target"))
    make_and_apply("W2", P("w2_target"), P("base"), "patchapply W2, new file")

    # W3: growth.
    log("W3: growth")
    copy(P("base"), P("w3_target"))
    with open(P("w3_target"), "ab") as f:
        for _ in range(size // 4 // (16 * MIB) or 1):
            f.write(os.urandom(min(size // 4, 16 * MIB)))
    make_and_apply("W3", P("w3_target"), P("w3_target"),
                   "patchapply W3, new file (dd copies the target)")

    # W4: listing.
    log("W4: listing")
    small = min(size, 32 * MIB)
    copy(P("base"), P("b32"), small)
    write_complement(P("b32"), P("t32"))
    subprocess.run([make, P("t32"), P("b32"), P("w4.pat")], check=True)
    warm(P("w4.pat"))
    ours = cmd("patchlist", [list_, P("w4.pat")])
    od = cmd("od -An -tx1 -v", ["od", "-An", "-tx1", "-v", P("w4.pat")])
    measure([ours, od], peer_reps, work)
    table.add("patchlist W4", ours, od, ("<=", 0.05))

    memory_rows(table, work, make, apply_, list_, quick)


def check_same(a, b):
    if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
        raise SystemExit("result %s differs from %s" % (a, b))


def memory_rows(table, work, make, apply_, list_, quick):
    """Peak RSS of each program on a 1 MiB and a 4 GiB input. The big inputs
    are sparse files, so they cost no disk space; in place, only the record
    is written."""
    log("peak memory: 1 MiB against 4 GiB inputs")
    P = lambda name: os.path.join(work, name)
    big = 64 * MIB if quick else 4 * GIB
    results = {}
    for label, size in (("1 MiB", MIB), ("big", big)):
        base, target, patch = P("m_base"), P("m_target"), P("m.pat")
        for name in (base, target):
            with open(name, "wb") as f:
                f.truncate(size)
        with open(target, "r+b") as f:  # one difference near the end
            f.seek(size - 100)
            f.write(b"\x01")
        runs = [Command("patchmake", [make, target, base, patch]),
                Command("patchapply in place", [apply_, base, patch]),
                Command("patchlist", [list_, patch])]
        # A big patch for the lister: whole records of 256 zero bytes at
        # offset 0, all zeros and so sparse.
        lst = P("m_list.pat")
        record = 8 + 1 + 256
        with open(lst, "wb") as f:
            f.truncate(8 + (min(size, 256 * MIB) - 8) // record * record)
        runs.append(Command("patchlist, long patch", [list_, lst]))
        for c in runs:
            c.run(work)
            results.setdefault(c.label, []).append(c.rss_kib)
        for name in (base, target, patch, lst):
            os.remove(name)
    for label, (small_kib, big_kib) in results.items():
        ok = max(small_kib, big_kib) <= 8 * 1024 and abs(big_kib - small_kib) <= 256
        table.add_text("peak RSS, " + label,
                       "%d KiB (1 MiB input) / %d KiB (%s input)" % (
                           small_kib, big_kib,
                           "256 MiB" if "long" in label else
                           ("4 GiB" if not quick else "64 MiB")),
                       "", "", "%+d KiB" % (big_kib - small_kib),
                       ("met" if ok else "MISSED") + " (<= 8 MiB, within 256 KiB)")


if __name__ == "__main__":
    main()
