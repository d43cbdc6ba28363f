"""Workload benchmark: our programs against the floors and peers a user has.

Makes the workloads in a temporary folder, warms the page cache, runs each
program and its references several times, alternating between them, and
prints a table of medians and of our time as a multiple of each reference.
Only the ratios mean something on a shared machine: the two sides of a ratio
ran in the same loop, under the same load.

    python3 bench/run_bench.py BUILD_DIR [--reps N] [--dir PARENT] [--quick]
        [--only W1,W5,...] [--cold]

Workloads (all made here, from a fixed seed):
  W1  a 1 GiB random base; the target has 2000 scattered edits of 1-300 bytes
  W2  a 1 GiB base and a 1 GiB target that differs in every byte
  W3  the target is the base plus 256 MiB appended
  W4  the patch of a 32 MiB dense pair (about 33 MiB), listed to /dev/null
  W5  the 1 GiB base with 8 bytes changed in every 4 KiB page (262,144
      records; a database whose every page carries a new counter), and
      W5 small: 16 MiB with 8 bytes changed in every 64 (262,144 records)
  W6  a 16 GiB sparse base holding 256 MiB of random data in four extents;
      the target has 1000 edits of a few bytes in the data and 10 writes of
      a few hundred bytes into the holes; beside `cp --sparse=always`, with
      the disk space that the output and the patched base take
  checked  W1's pair with a checked patch (patchmake --checked) beside the
      classic one: in place it costs one more read of the base, set beside
      `cat BASE`; into OUTPUT nothing measurable; making it into a file
      nothing, into a stream one more read of both files; memory as before
  memory, crc: peak memory, and CRC-32 throughput beside zlib and ISA-L
W1 and W5 also time the library's applier (bench/library_apply: the patch
fed in 64 KiB pieces from memory) beside patchapply, in the same rounds.
--only picks workloads by those names (default: all). W6 needs a file
system that keeps holes (ext4 or XFS, e.g. --dir /var/tmp) and is skipped
on one that does not. Outputs that
patchapply flushes to disk are set beside two floors: the plain write and a
durable one (dd conv=fsync). --cold adds a round with the page cache
dropped before every run (root only; skipped otherwise), beside the warm one.
Peak memory comes from /usr/bin/time's maximum resident set size.
"""
import argparse
import json
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

GIB = 1 << 30
MIB = 1 << 20
# The build folder that main() was given.
BUILD = None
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

    def __init__(self, label, argv, stdout=os.devnull, before=None, cold=False):
        self.label = label
        self.cold = cold
        self.argv = [str(a) for a in argv]
        self.stdout = stdout
        self.before = before
        self.times = []
        self.cpu_times = []
        self.rss_kib = 0

    def run(self, workdir):
        if self.before:
            self.before()
        if self.cold:
            drop_caches()
        rss_file = os.path.join(workdir, "rss.txt")
        argv = [TIME, "-f", "%M", "-o", rss_file] + self.argv
        with open(self.stdout, "wb") as out:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            result = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if result.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (
                " ".join(self.argv), result.returncode,
                result.stderr.decode(errors="replace")))
        with open(rss_file) as f:
            self.rss_kib = max(self.rss_kib, int(f.read().split()[-1]))
        self.times.append(elapsed)
        # User and system time of the program (and of `time` around it,
        # a few milliseconds).
        self.cpu_times.append(after.ru_utime + after.ru_stime -
                              before.ru_utime - before.ru_stime)

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def cpu_median(self):
        return statistics.median(self.cpu_times)


def can_drop_caches():
    return os.geteuid() == 0 and os.access("/proc/sys/vm/drop_caches", os.W_OK)


def drop_caches():
    """Every file read from disk again: written pages out first."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def shell(label, script, **kwargs):
    """A floor made of several standard commands, timed as one."""
    return Command(label, ["sh", "-c", script], **kwargs)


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
        self.floor_rows = []
        self.peer_rows = []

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

    def add_floor(self, what, ours, floor, bound, on=("cpu", "wall")):
        """A row of ours against a floor: both ratios, CPU and wall; the
        target `bound` holds for each measure named in `on`."""
        cpu = ours.cpu_median / floor.cpu_median
        wall = ours.median / floor.median
        verdicts = []
        for name, ratio in (("cpu", cpu), ("wall", wall)):
            if name in on:
                verdicts.append("%s %s" % (name, "met" if ratio <= bound
                                           else "MISSED"))
        self.floor_rows.append((
            what, "%.3f / %.3f s" % (ours.cpu_median, ours.median),
            floor.label,
            "%.3f / %.3f s" % (floor.cpu_median, floor.median),
            "%.2f" % cpu, "%.2f" % wall,
            "<= %g: %s" % (bound, ", ".join(verdicts))))

    def add_peer(self, row):
        self.peer_rows.append(row)

    def add_text(self, what, ours, ref_label, ref_value, ratio, verdict):
        self.rows.append((what, ours, ref_label, ref_value, ratio, verdict))

    def render(self):
        out = []
        for head, rows in (
                (("What", "Ours (CPU / wall)", "Floor", "Floor (CPU / wall)",
                  "Ratio CPU", "Ratio wall", "Target"), self.floor_rows),
                (("Peer", "Make (wall)", "Apply (wall)", "Peak RSS make",
                  "Peak RSS apply", "Patch size"), self.peer_rows),
                (("What", "Ours", "Reference", "Reference time", "Ratio",
                  "Target"), self.rows)):
            if not rows:
                continue
            out.append("| " + " | ".join(head) + " |")
            out.append("|" + "|".join("---" for _ in head) + "|")
            for row in rows:
                out.append("| " + " | ".join(row) + " |")
            out.append("")
        return "\n".join(out)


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
    targets = {"pclmul": 10.0, "vpclmul256": 20.0, "vpclmul512": 40.0,
               "portable": 1.5}
    speed = {}
    for name, b in results.items():
        path, size = name.replace("BM_Crc32_", "").split("/")
        what = "CRC-32 %s, %d KiB buffer" % (path, int(size) // 1024)
        if b.get("error_occurred"):
            table.add_text(what, "not run", "", "", "",
                           b.get("error_message", ""))
            continue
        gbs = b["bytes_per_second"] / 1e9
        speed[path, size] = gbs
        bound = targets.get(path)
        verdict = ""
        if bound:
            verdict = ("met" if gbs >= bound else "MISSED") + " (>= %g GB/s)" % bound
        table.add_text(what, "%.1f GB/s" % gbs, "", "", "", verdict)
    mib = str(MIB)
    for peer in ("isal", "zlib"):
        if ("selected", mib) in speed and (peer, mib) in speed:
            ratio = speed["selected", mib] / speed[peer, mib]
            verdict = ""
            if peer == "isal":
                verdict = ("met" if ratio >= 1.0 else "MISSED") + " (>= 1)"
            table.add_text("CRC-32 selected path, 1 MiB buffer",
                           "%.1f GB/s" % speed["selected", mib], peer,
                           "%.1f GB/s" % speed[peer, mib],
                           "%.2f x its throughput" % ratio, verdict)


WORKLOADS = ("W1", "W2", "W3", "W4", "W5", "W6", "checked", "memory", "crc")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--peer-reps", type=int, default=3)
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    parser.add_argument("--quick", action="store_true",
                        help="small files, one round: checks the harness only")
    parser.add_argument("--only", default=",".join(WORKLOADS),
                        help="comma-separated workloads: " + ", ".join(WORKLOADS))
    parser.add_argument("--cold", action="store_true",
                        help="also a round with the page cache dropped (root)")
    args = parser.parse_args()
    only = set(args.only.split(","))
    unknown = only - set(WORKLOADS)
    if unknown:
        raise SystemExit("unknown workloads: %s" % ", ".join(sorted(unknown)))
    cold = args.cold and can_drop_caches()
    if args.cold and not cold:
        log("--cold needs root and /proc/sys/vm/drop_caches: warm rounds only")

    build = os.path.abspath(args.build)
    global BUILD
    BUILD = build
    make = os.path.join(build, "patchmake")
    apply_ = os.path.join(build, "patchapply")
    list_ = os.path.join(build, "patchlist")
    size = 16 * MIB if args.quick else GIB
    reps = 1 if args.quick else args.reps
    peer_reps = 1 if args.quick else args.peer_reps

    need = 9 * size + 2 * 256 * MIB
    if "W6" in only:
        # An output that keeps no holes takes the whole 16 GiB.
        need = max(need, 18 * size)
    free = shutil.disk_usage(args.dir).free
    if free < need:
        raise SystemExit("need %d MiB free in %s, have %d MiB" % (
            need // MIB, args.dir, free // MIB))
    # The peers only for the workloads that set us beside them.
    tools = [TIME, "cmp"]
    if only - {"checked", "memory", "crc"}:
        tools += ["xdelta3", "zstd", "bsdiff", "bspatch", "dd", "od"]
    for tool in tools:
        if not shutil.which(tool):
            raise SystemExit("missing %s (scripts/install-deps.sh --bench "
                             "installs it)" % tool)

    work = tempfile.mkdtemp(prefix="patchtools-bench-", dir=args.dir)
    table = Table()
    try:
        run_all(table, work, make, apply_, list_, size, reps, peer_reps,
                args.quick, only, cold)
        if "crc" in only:
            crc_rows(table, build, args.quick)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("Load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    print(table.render())


def run_all(table, work, make, apply_, list_, size, reps, peer_reps, quick,
            only, cold):
    rng = random.Random(20240501)
    P = lambda name: os.path.join(work, name)
    cmd = Command
    out, ref_out = P("out"), P("ref_out")
    clear_ours, clear_ref = remover(out), remover(ref_out)

    if only & {"W1", "W2", "W3", "W5", "checked"}:
        log("making a %d MiB base" % (size // MIB))
        write_random(P("base"), size, rng)
    if "W1" in only:
        run_w1(table, work, make, apply_, size, reps, peer_reps, quick)
    if "W2" in only or "W3" in only:
        run_dense(table, work, make, apply_, size, reps, only)
    if "W4" in only:
        run_w4(table, work, make, list_, size, peer_reps)
    if "W5" in only:
        run_w5(table, work, make, apply_, size, reps, peer_reps, quick, cold)
    if "checked" in only:
        run_checked(table, work, make, apply_, reps)
    if "W6" in only:
        remover(P("base"))()  # room for W6's output
        run_w6(table, work, make, apply_, size, reps)
    if "memory" in only:
        memory_rows(table, work, make, apply_, list_, quick)


def run_w1(table, work, make, apply_, size, reps, peer_reps, quick):
    rng = random.Random(20240501)  # the edits as they always were
    P = lambda name: os.path.join(work, name)
    cmd = Command
    out, ref_out = P("out"), P("ref_out")
    clear_ours, clear_ref = remover(out), remover(ref_out)

    # W1: sparse edits.
    log("W1: making the target")
    copy(P("base"), P("w1_target"))
    scatter_edits(P("w1_target"), 2000, rng)
    warm(P("base"), P("w1_target"))

    log("W1: making the patch")
    ours = cmd("patchmake", [make, P("w1_target"), P("base"), P("w1.pat")])
    floor = cmd("cat NEW OLD >/dev/null", ["cat", P("w1_target"), P("base")])
    measure([ours, floor], reps, work)
    table.add_floor("W1 sparse, patchmake", ours, floor, 1.0)
    w1_make = ours

    log("W1: applying in place")
    # Applying the same patch again leaves the target as it is, so one copy
    # serves every round.
    in_place = P("in_place")
    copy(P("base"), in_place)
    warm(in_place)
    ours = cmd("patchapply in place", [apply_, in_place, P("w1.pat")])
    floor = cmd("cat BASE >/dev/null", ["cat", P("base")])
    measure([ours, floor], reps, work)
    table.add_floor("W1 sparse, patchapply in place", ours, floor, 1.0)
    check_same(in_place, P("w1_target"))
    os.remove(in_place)

    log("W1: applying into OUTPUT")
    # Ours writes `out`, the floor `ref_out`, so that the result can be
    # checked whatever ran last.
    ours = cmd("patchapply", [apply_, P("base"), P("w1.pat"), out],
               before=clear_ours)
    floor = cmd("cat BASE > OUT", ["cat", P("base")], stdout=ref_out,
                before=clear_ref)
    measure([ours, floor], reps, work)
    table.add_floor("W1 sparse, patchapply into OUTPUT", ours, floor, 1.0,
                    on=("cpu",))
    check_same(out, P("w1_target"))
    w1_apply = ours
    clear_ours()
    clear_ref()
    log("W1: the library's applier beside patchapply")
    library_rows(table, work, "W1", P("base"), P("w1.pat"), P("w1_target"),
                 apply_, reps)

    log("W1: peers")
    xd_make = cmd("xdelta3 -e", ["xdelta3", "-e", "-f", "-s", P("base"),
                                 P("w1_target"), P("w1.xd")])
    xd_apply = cmd("xdelta3 -d", ["xdelta3", "-d", "-f", "-s", P("base"),
                                  P("w1.xd"), ref_out], before=clear_ref)
    zs_make = cmd("zstd --patch-from", ["zstd", "-q", "-f", "--long=30",
                                        "--patch-from=" + P("base"),
                                        P("w1_target"), "-o", P("w1.zst")])
    zs_apply = cmd("zstd -d --patch-from", [
        "zstd", "-q", "-d", "-f", "--long=30", "--patch-from=" + P("base"),
        P("w1.zst"), "-o", ref_out], before=clear_ref)
    for m, a in ((xd_make, xd_apply), (zs_make, zs_apply)):
        if shutil.which(m.argv[0]):
            measure([m], peer_reps, work)
            measure([a], peer_reps, work)
            check_same(ref_out, P("w1_target"))
    peer_row(table, "ours, W1 (1 GiB)" if not quick else "ours, W1",
             w1_make, w1_apply, P("w1.pat"))
    for m, a, patch in ((xd_make, xd_apply, P("w1.xd")),
                        (zs_make, zs_apply, P("w1.zst"))):
        if m.times:
            peer_row(table, m.label.split()[0] + ", W1", m, a, patch)
    clear_ref()
    for n in ("w1.xd", "w1.zst"):
        remover(P(n))()

    log("W1, 64 MiB cut: bsdiff")
    cut = min(size, 64 * MIB)
    copy(P("base"), P("b64"), cut)
    copy(P("w1_target"), P("t64"), cut)
    clear64 = remover(P("o64"))
    ours_make = cmd("patchmake", [make, P("t64"), P("b64"), P("p64.pat")])
    ours_apply = cmd("patchapply", [apply_, P("b64"), P("p64.pat"), P("o64")],
                     before=clear64)
    bs_make = cmd("bsdiff", ["bsdiff", P("b64"), P("t64"), P("p64.bs")])
    bs_apply = cmd("bspatch", ["bspatch", P("b64"), P("o64"), P("p64.bs")],
                   before=clear64)
    measure([ours_make], peer_reps, work)
    measure([ours_apply], peer_reps, work)
    # bsdiff takes a minute or more per run here: two rounds at most.
    measure([bs_make], min(peer_reps, 2), work)
    measure([bs_apply], peer_reps, work)
    check_same(P("o64"), P("t64"))
    peer_row(table, "ours, W1 64 MiB cut", ours_make, ours_apply, P("p64.pat"))
    peer_row(table, "bsdiff, W1 64 MiB cut", bs_make, bs_apply, P("p64.bs"))
    for n in ("b64", "t64", "o64", "p64.pat", "p64.bs", "w1.pat", "w1_target"):
        remover(P(n))()


def run_checked(table, work, make, apply_, reps):
    """A checked patch beside the classic one, on W1's pair (made here when
    W1 did not run)."""
    P = lambda name: os.path.join(work, name)
    cmd = Command
    if not os.path.exists(P("w1_target")):
        log("checked: making W1's target")
        copy(P("base"), P("w1_target"))
        scatter_edits(P("w1_target"), 2000, random.Random(20240501))
    warm(P("base"), P("w1_target"))

    log("checked: making the patches")
    classic = cmd("patchmake", [make, P("w1_target"), P("base"), P("c.pat")])
    checked = cmd("patchmake --checked",
                  [make, "--checked", P("w1_target"), P("base"), P("c.ck")])
    measure([classic, checked], reps, work)
    # Both files' CRC-32s are taken during the scan, which is otherwise
    # little more than the reads and a comparison.
    table.add_floor("checked: patchmake --checked into a file", checked,
                    classic, 1.5)
    classic_stream = cmd("patchmake to a pipe",
                         [make, P("w1_target"), P("base"), "-"])
    checked_stream = cmd("patchmake --checked to a pipe",
                         [make, "--checked", P("w1_target"), P("base"), "-"])
    floor = cmd("cat NEW OLD >/dev/null", ["cat", P("w1_target"), P("base")])
    measure([classic_stream, checked_stream, floor], reps, work)
    extra = cmd("the difference", [])
    extra.times = [checked_stream.median - classic_stream.median]
    extra.cpu_times = [checked_stream.cpu_median - classic_stream.cpu_median]
    table.add_floor("checked: patchmake --checked into a stream, its cost "
                    "beyond the classic one", extra, floor, 1.2)

    log("checked: applying in place")
    # A fresh copy of the base before each run (outside the timing): a
    # checked patch leaves a base that already is the target alone.
    in_place = P("in_place")
    fresh = lambda: copy(P("base"), in_place)
    classic = cmd("patchapply in place", [apply_, in_place, P("c.pat")],
                  before=fresh)
    checked = cmd("patchapply in place, checked",
                  [apply_, in_place, P("c.ck")], before=fresh)
    floor = cmd("cat BASE >/dev/null", ["cat", P("base")])
    measure([classic, checked, floor], reps, work)
    check_same(in_place, P("w1_target"))
    os.remove(in_place)
    table.add_floor("checked: patchapply in place, checked patch", checked,
                    classic, 2.5)
    extra = cmd("the difference", [])
    extra.times = [checked.median - classic.median]
    extra.cpu_times = [checked.cpu_median - classic.cpu_median]
    table.add_floor("checked: patchapply in place, the checked patch's cost "
                    "beyond the classic one (one read of BASE)", extra, floor,
                    1.2)
    in_place_rss = (classic.rss_kib, checked.rss_kib)

    log("checked: applying into OUTPUT")
    out = P("out")
    clear = remover(out)
    classic = cmd("patchapply", [apply_, P("base"), P("c.pat"), out],
                  before=clear)
    checked = cmd("patchapply, checked", [apply_, P("base"), P("c.ck"), out],
                  before=clear)
    measure([classic, checked], reps, work)
    check_same(out, P("w1_target"))
    clear()
    table.add_floor("checked: patchapply into OUTPUT, checked patch", checked,
                    classic, 1.05)
    for label, (plain, with_envelope) in (
            ("in place", in_place_rss),
            ("into OUTPUT", (classic.rss_kib, checked.rss_kib))):
        table.add_text("checked: peak RSS, patchapply " + label,
                       "%d KiB" % with_envelope, "classic patch",
                       "%d KiB" % plain, "%+d KiB" % (with_envelope - plain),
                       "met (<= +1 MiB)" if with_envelope - plain <= 1024
                       else "MISSED (<= +1 MiB)")
    for name in ("c.pat", "c.ck"):
        os.remove(P(name))


def run_dense(table, work, make, apply_, size, reps, only):
    P = lambda name: os.path.join(work, name)
    cmd = Command
    out, ref_out = P("out"), P("ref_out")
    clear_ours, clear_ref = remover(out), remover(ref_out)

    def make_and_apply(workload, target):
        """Makes the patch of `target` against the base and applies it into
        OUTPUT and in place, each beside its floor; then removes what it
        made."""
        patch = P(workload + ".pat")
        copy_ = P("copy")
        warm(P("base"), target)
        ours = cmd("patchmake", [make, target, P("base"), patch])
        ours.run(work)  # the patch's size sets the floor's
        blocks = -(-os.path.getsize(patch) // (64 * 1024))
        floor = shell(
            "cat OLD >/dev/null; dd NEW (patch's size) > COPY",
            "cat '%s' >/dev/null && dd if='%s' of='%s' bs=64K count=%d "
            "status=none && dd if='%s' of=/dev/null bs=64K skip=%d status=none"
            % (P("base"), target, copy_, blocks, target, blocks),
            before=remover(copy_))
        measure([ours, floor], reps, work)
        table.add_floor("%s, patchmake" % workload, ours, floor, 1.2)
        remover(copy_)()

        warm(patch)
        ours = cmd("patchapply", [apply_, P("base"), patch, out],
                   before=clear_ours)
        floor = shell("cat PATCH >/dev/null; dd TARGET > OUT",
                      "cat '%s' >/dev/null && dd if='%s' of='%s' bs=64K "
                      "status=none" % (patch, target, ref_out),
                      before=clear_ref)
        measure([ours, floor], reps, work)
        table.add_floor("%s, patchapply into OUTPUT" % workload, ours, floor,
                        1.2)
        check_same(out, target)
        clear_ours()

        # In place: a copy of the base, patched once outside the timing;
        # each round then overwrites the target's bytes with themselves, as
        # the floor's dd does over a copy of the target.
        in_place = P("in_place")
        copy(P("base"), in_place)
        subprocess.run([apply_, in_place, patch], stdout=subprocess.DEVNULL,
                       check=True)
        copy(target, ref_out)
        warm(in_place, ref_out, patch)
        ours = cmd("patchapply in place", [apply_, in_place, patch])
        floor = shell("cat PATCH >/dev/null; dd TARGET over a copy",
                      "cat '%s' >/dev/null && dd if='%s' of='%s' bs=64K "
                      "conv=notrunc status=none" % (patch, target, ref_out))
        measure([ours, floor], reps, work)
        table.add_floor("%s, patchapply in place" % workload, ours, floor,
                        1.2)
        check_same(in_place, target)
        for n in (in_place, ref_out, target, patch):
            remover(n)()

    if "W2" in only:
        log("W2: dense target")
        write_complement(P("base"), P("w2_target"))
        make_and_apply("W2 dense", P("w2_target"))

    if "W3" in only:
        log("W3: growth")
        copy(P("base"), P("w3_target"))
        with open(P("w3_target"), "ab") as f:
            for _ in range(size // 4 // (16 * MIB) or 1):
                f.write(os.urandom(min(size // 4, 16 * MIB)))
        make_and_apply("W3 growth", P("w3_target"))


def run_w4(table, work, make, list_, size, peer_reps):
    P = lambda name: os.path.join(work, name)
    cmd = Command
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
    for n in ("b32", "t32", "w4.pat"):
        remover(P(n))()


def write_counters(src, dst, size, step, count, rng):
    """The first `size` bytes of `src`, with `count` new bytes at a place of
    their own in every `step` bytes: a counter in every page."""
    at = rng.randrange(step - count + 1)
    with open(src, "rb") as f, open(dst, "wb") as g:
        left = size
        while left:
            chunk = bytearray(f.read(min(left, 64 * MIB)))
            new = os.urandom(len(chunk) // step * count)
            for i in range(len(chunk) // step):
                p = i * step + at
                chunk[p:p + count] = new[i * count:(i + 1) * count]
            g.write(chunk)
            left -= len(chunk)


def run_w5(table, work, make, apply_, size, reps, peer_reps, quick, cold):
    """Patches of many small records, both sizes, both modes, beside their
    floors (plain and durable), the peers, and with --cold a round from
    disk."""
    rng = random.Random(20240505)
    P = lambda name: os.path.join(work, name)
    cmd = Command
    out, ref_out = P("out"), P("ref_out")
    clear_ours, clear_ref = remover(out), remover(ref_out)
    small_size = min(size, 16 * MIB)
    copy(P("base"), P("w5s_base"), small_size)
    for name, base, base_size, step in (
            ("W5", P("base"), size, 4096),
            ("W5 small", P("w5s_base"), small_size, 64)):
        log("%s: making the target and the patch" % name)
        target, patch = P("w5_target"), P("w5.pat")
        write_counters(base, target, base_size, step, 8, rng)
        subprocess.run([make, target, base, patch], check=True,
                       stdout=subprocess.DEVNULL)
        xd, zs = P("w5.xd"), P("w5.zst")
        peers = []
        if shutil.which("xdelta3"):
            subprocess.run(["xdelta3", "-e", "-f", "-s", base, target, xd],
                           check=True)
            peers.append(cmd("xdelta3 -d", ["xdelta3", "-d", "-f", "-s", base,
                                            xd, ref_out], before=clear_ref))
        if shutil.which("zstd"):
            subprocess.run(["zstd", "-q", "-f", "--long=30",
                            "--patch-from=" + base, target, "-o", zs],
                           check=True)
            peers.append(cmd("zstd -d --patch-from", [
                "zstd", "-q", "-d", "-f", "--long=30", "--patch-from=" + base,
                zs, "-o", ref_out], before=clear_ref))

        for temperature in ("warm", "cold") if cold else ("warm",):
            is_cold = temperature == "cold"
            suffix = ", cold cache" if is_cold else ""
            warm(base, patch)
            log("%s%s: into OUTPUT" % (name, suffix))
            ours = cmd("patchapply", [apply_, base, patch, out],
                       before=clear_ours, cold=is_cold)
            floor = shell("cat PATCH; cat BASE > OUT",
                          "cat '%s' >/dev/null && cat '%s' >'%s'"
                          % (patch, base, ref_out),
                          before=clear_ref, cold=is_cold)
            durable = shell("cat PATCH; dd BASE > OUT conv=fsync",
                            "cat '%s' >/dev/null && dd if='%s' of='%s' bs=1M "
                            "conv=fsync status=none" % (patch, base, ref_out),
                            before=clear_ref, cold=is_cold)
            runs = [ours, floor, durable]
            for peer in peers:
                peer.cold = is_cold
                peer.times, peer.cpu_times = [], []
            measure(runs + (peers if not is_cold else []), reps, work)
            check_same(out, target)
            table.add_floor("%s%s, patchapply into OUTPUT" % (name, suffix),
                            ours, floor, 1.2, on=("cpu",))
            table.add_floor("%s%s, patchapply into OUTPUT" % (name, suffix),
                            ours, durable, 1.2, on=("cpu", "wall"))
            for peer in peers if not is_cold else []:
                table.add("%s, patchapply into OUTPUT" % name, ours, peer,
                          (">=", 1.0), faster=True)
            clear_ours()
            clear_ref()

            log("%s%s: in place" % (name, suffix))
            # Applied once outside the timing; each round then writes the
            # records' bytes over themselves.
            in_place = P("in_place")
            copy(base, in_place)
            subprocess.run([apply_, in_place, patch],
                           stdout=subprocess.DEVNULL, check=True)
            warm(in_place, patch)
            ours = cmd("patchapply in place", [apply_, in_place, patch],
                       cold=is_cold)
            floor = cmd("cat BASE >/dev/null", ["cat", in_place], cold=is_cold)
            measure([ours, floor], reps, work)
            check_same(in_place, target)
            table.add_floor("%s%s, patchapply in place" % (name, suffix),
                            ours, floor, 1.5, on=("wall",))
            remover(in_place)()
            if not is_cold:
                log("%s: the library's applier beside patchapply" % name)
                library_rows(table, work, name, base, patch, target, apply_,
                             reps)
        for n in (target, patch, xd, zs, ref_out):
            remover(n)()
    remover(P("w5s_base"))()


def data_extents(path):
    """The (start, end) of each run of data in `path`, holes left out."""
    with open(path, "rb") as f:
        fd, end, at = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while at < end:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:  # ENXIO: only a hole is left
                return
            at = os.lseek(fd, start, os.SEEK_HOLE)
            yield start, at


def allocated(path):
    """The bytes that `path` takes on disk, once its written pages are
    placed."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        return os.fstat(fd).st_blocks * 512
    finally:
        os.close(fd)


def sparse_crc32(path):
    """zlib's CRC-32 of a sparse file: its data read, its holes summed as
    zeros from memory."""
    zeros = bytes(64 * MIB)
    crc, at = 0, 0
    with open(path, "rb") as f:
        for start, end in list(data_extents(path)) + [
                (os.path.getsize(path),) * 2]:
            while at < start:
                n = min(start - at, len(zeros))
                crc = zlib.crc32(zeros[:n] if n < len(zeros) else zeros, crc)
                at += n
            f.seek(start)
            while at < end:
                chunk = f.read(min(end - at, 64 * MIB))
                crc = zlib.crc32(chunk, crc)
                at += len(chunk)
    return crc


def warm_data(*paths):
    """warm() for sparse files: only their data is read."""
    for p in paths:
        with open(p, "rb") as f:
            for start, end in data_extents(p):
                f.seek(start)
                while start < end:
                    start += len(f.read(min(end - start, 16 * MIB)))


def result_crc(stdout_path):
    """The CRC-32 on patchapply's result line."""
    with open(stdout_path, "rb") as f:
        found = re.findall(rb"crc32=([0-9A-Fa-f]{8})", f.read())
    if not found:
        raise SystemExit("no result line in %s" % stdout_path)
    return int(found[-1], 16)


def run_w6(table, work, make, apply_, size, reps):
    """A large sparse image: the programs against a sparse copy of the base,
    and the disk space their results take."""
    rng = random.Random(20240506)
    P = lambda name: os.path.join(work, name)
    cmd = Command
    base, target, patch = P("w6_base"), P("w6_target"), P("w6.pat")
    out, in_place, ref_copy = P("w6_out"), P("w6_in_place"), P("w6_copy")
    total, extent = 16 * size, size // 16
    block = 4096

    log("W6: making a %d MiB sparse base" % (total // MIB))
    extents = [((4 * i + 1) * size, (4 * i + 1) * size + extent)
               for i in range(4)]
    with open(base, "wb") as f:
        f.truncate(total)
        for start, _ in extents:
            f.seek(start)
            for _ in range(extent // (16 * MIB) or 1):
                f.write(rng.randbytes(min(extent, 16 * MIB)))
    found = list(data_extents(base))
    if not found or found[0][0] != extents[0][0] or \
            allocated(base) >= 2 * len(extents) * extent:
        log("W6: %s keeps no holes (data at %s, %d MiB allocated): skipped"
            % (work, found[:1], allocated(base) // MIB))
        remover(base)()
        return

    log("W6: making the target")
    subprocess.run(["cp", "--sparse=always", base, target], check=True)
    fd = os.open(target, os.O_RDWR)
    try:
        for _ in range(1000):
            start, end = rng.choice(extents)
            n = rng.randint(1, 8)
            at = rng.randrange(start, end - n)
            os.pwrite(fd, os.pread(fd, n, at).translate(COMPLEMENT), at)
        # Writes into the holes, a block clear of the data and of each
        # other, so that each has blocks of its own; no zero byte, so that
        # each is one record.
        hole_blocks, taken = 0, list(extents)
        for _ in range(10):
            n = rng.randint(100, 500)
            while True:
                at = rng.randrange(0, total - n)
                if all(at + n + block <= s or at >= e + block
                       for s, e in taken):
                    break
            taken.append((at, at + n))
            os.pwrite(fd, bytes(rng.randrange(1, 256) for _ in range(n)), at)
            hole_blocks += (at + n - 1) // block - at // block + 1
    finally:
        os.close(fd)
    subprocess.run([make, target, base, patch], check=True,
                   stdout=subprocess.DEVNULL)
    target_growth = allocated(target) - allocated(base)
    log("W6: zlib's CRC-32 of the target")
    target_crc = sparse_crc32(target)
    warm_data(base, target, patch)

    log("W6: patchmake, patchapply into OUTPUT and in place")
    fresh = []

    def fresh_copy():
        remover(in_place)()
        subprocess.run(["cp", "--sparse=always", base, in_place], check=True)
        fresh.append(allocated(in_place))

    ours_make = cmd("patchmake", [make, target, base, patch])
    ours_out = cmd("patchapply", [apply_, base, patch, out],
                   stdout=P("w6_out.txt"), before=remover(out))
    ours_in_place = cmd("patchapply in place", [apply_, in_place, patch],
                        stdout=P("w6_in_place.txt"), before=fresh_copy)
    ref = cmd("cp --sparse=always BASE COPY",
              ["cp", "--sparse=always", base, ref_copy],
              before=remover(ref_copy))
    # patchapply flushes OUTPUT before it names it; cp does not. The same
    # copy flushed (sync FILE) is the floor of a durable result.
    durable = shell("cp --sparse=always BASE COPY; sync COPY",
                    "cp --sparse=always '%s' '%s' && sync '%s'"
                    % (base, ref_copy, ref_copy), before=remover(ref_copy))
    # Where OUTPUT keeps no holes it takes the whole size on disk: each
    # round removes the last one first, and the last goes once checked.
    measure([ours_make, ours_out, ours_in_place, ref, durable], reps, work)
    for what, ours in (("patchmake", ours_make),
                       ("patchapply into OUTPUT", ours_out),
                       ("patchapply in place", ours_in_place)):
        table.add_floor("W6 sparse image, %s" % what, ours, ref, 2.0,
                        on=("wall",))
    table.add_floor("W6 sparse image, patchapply into OUTPUT", ours_out,
                    durable, 2.0, on=("wall",))
    for result, stdout in ((out, "w6_out.txt"),
                           (in_place, "w6_in_place.txt")):
        check_same(result, target)
        if result_crc(P(stdout)) != target_crc:
            raise SystemExit("%s: the crc32 on the result line is not "
                             "the target's, %08X" % (result, target_crc))
    output_size, base_size = allocated(out), allocated(base)
    growth = allocated(in_place) - fresh[-1]
    remover(out)()
    table.add_text("W6 sparse image, OUTPUT allocated",
                   "%.1f MiB" % (output_size / MIB), "base allocated",
                   "%.1f MiB" % (base_size / MIB),
                   "%+d KiB" % ((output_size - base_size) // 1024),
                   ("met" if output_size <= base_size + MIB else "MISSED")
                   + " (<= base + 1 MiB)")
    # Only the blocks that the writes into holes touch may be added: those
    # in the data are there already. The file system may add a block of
    # its own for the new extents (ext4's extent tree): as much as the
    # target itself took more than the base for the same writes.
    bound = hole_blocks * block
    own = max(0, target_growth - bound)
    table.add_text("W6 sparse image, in place: growth of allocated",
                   "%+d KiB" % (growth // 1024), "TARGET's growth over BASE",
                   "%+d KiB" % (target_growth // 1024), "",
                   ("met" if growth <= bound + own else "MISSED")
                   + " (<= %d KiB: the blocks of the 10 writes into holes, "
                   "+ %d KiB the file system's own)"
                   % (bound // 1024, own // 1024))
    for n in (base, target, patch, in_place, ref_copy):
        remover(n)()


def peer_row(table, name, make_cmd, apply_cmd, patch):
    table.add_peer((name, "%.3f s" % make_cmd.median,
                    "%.3f s" % apply_cmd.median,
                    "%.1f MiB" % (make_cmd.rss_kib / 1024.0),
                    "%.1f MiB" % (apply_cmd.rss_kib / 1024.0),
                    "%.2f MiB" % (os.path.getsize(patch) / float(MIB))))


def library_rows(table, work, name, base, patch, target, apply_, reps):
    """The library's applier (bench/library_apply, the patch fed in 64 KiB
    pieces from memory) against patchapply, both modes, in the same rounds:
    the ratio is the library's time over the program's."""
    P = lambda n: os.path.join(work, n)
    library = os.path.join(BUILD, "bench", "library_apply")
    out, ref_out = P("lib_out"), P("lib_ref_out")
    ours = Command("library_apply", [library, base, patch, out],
                   before=remover(out))
    ref = Command("patchapply", [apply_, base, patch, ref_out],
                  before=remover(ref_out))
    measure([ours, ref], reps, work)
    check_same(out, target)
    table.add("%s, library apply into OUTPUT (64 KiB pieces)" % name, ours,
              ref)
    remover(out, ref_out)()
    in_place = P("lib_in_place")
    copy(base, in_place)
    subprocess.run([apply_, in_place, patch], stdout=subprocess.DEVNULL,
                   check=True)
    ours = Command("library_apply --in-place",
                   [library, "--in-place", in_place, patch])
    ref = Command("patchapply in place", [apply_, in_place, patch])
    measure([ours, ref], reps, work)
    check_same(in_place, target)
    table.add("%s, library apply in place (64 KiB pieces)" % name, ours, ref)
    remover(in_place)()


def check_same(a, b):
    if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
        raise SystemExit("result %s differs from %s" % (a, b))


def peak_memory(argv):
    """Runs argv; returns (peak RSS, peak private memory) in KiB. Peak RSS
    counts mapped file pages; private memory is the anonymous part
    (RssAnon), polled every millisecond."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    private = 0
    status = "/proc/%d/status" % proc.pid
    while proc.poll() is None:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        private = max(private, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.001)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(argv),
                                            proc.stderr.read().decode()))
    return private


def memory_rows(table, work, make, apply_, list_, quick):
    """Peak RSS (from /usr/bin/time) and peak private memory of each program
    on a 1 MiB and a 4 GiB input. The big inputs are sparse files, so they
    cost no disk space; in place, only the record is written."""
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
        # A big patch for the lister: back-to-back records of 256 zero
        # bytes, a well-formed patch that patchlist checks and lists whole.
        lst = P("m_list.pat")
        record = 8 + 1 + 256
        count = (min(size, 256 * MIB) - 8) // record
        per_write = 4096
        with open(lst, "wb") as f:
            f.write((count * 256).to_bytes(8, "little"))
            for first in range(0, count, per_write):
                f.write(b"".join(
                    (i * 256).to_bytes(8, "little") + bytes(257)
                    for i in range(first, min(first + per_write, count))))
        runs.append(Command("patchlist, long patch", [list_, lst]))
        for c in runs:
            c.run(work)
            # In place again: the base is the target by now, same work.
            private = peak_memory(c.argv)
            results.setdefault(c.label, []).append((c.rss_kib, private))
        for name in (base, target, patch, lst):
            os.remove(name)
    for label, ((small_rss, small_priv), (big_rss, big_priv)) in results.items():
        ok = max(small_rss, big_rss) <= 16 * 1024 and \
            max(small_priv, big_priv) <= 8 * 1024
        table.add_text("peak RSS / private, " + label,
                       "%d / %d KiB (1 MiB input); %d / %d KiB (%s input)" % (
                           small_rss, small_priv, big_rss, big_priv,
                           "256 MiB" if "long" in label else
                           ("4 GiB" if not quick else "64 MiB")),
                       "", "", "%+d KiB RSS" % (big_rss - small_rss),
                       ("met" if ok else "MISSED") +
                       " (RSS <= 16 MiB, private <= 8 MiB)")


if __name__ == "__main__":
    main()
