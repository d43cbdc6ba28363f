#!/usr/bin/env python3
"""The module (web/patchtools.js on the core built for WebAssembly) beside
the native programs on W1's kind of pair at 256 MiB: a random base, the
target with 2000 scattered edits of 1-300 bytes (the edits of
run_bench.py's W1). Applying into an output file and making, each with a
classic and a checked patch; medians of rounds that alternate the two, and
the ratio module / native. The module runs under Node and, where Debian's
`chromium` is installed, in headless Chromium too
(bench/web_bench_chromium.html, served from 127.0.0.1): the files fetched
as Blobs, the results written into the origin's private file system.

    python3 bench/web_bench.py BUILD_DIR SITE_DIR [--reps N] [--size MIB]
"""
import functools
import http.server
import signal
import threading
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import MIB, Command, copy, log, scatter_edits, warm, write_random  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("site")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--size", type=int, default=256, help="the base's MiB")
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args()
    build, site = os.path.abspath(args.build), os.path.abspath(args.site)
    make, apply_ = os.path.join(build, "patchmake"), os.path.join(build, "patchapply")
    work = tempfile.mkdtemp(prefix="patchtools-web-bench-", dir=args.dir)
    P = lambda name: os.path.join(work, name)
    try:
        rng = random.Random(20240501)  # W1's edits
        log("W1 at %d MiB: making the files" % args.size)
        write_random(P("base"), args.size * MIB, rng)
        copy(P("base"), P("target"))
        scatter_edits(P("target"), 2000, rng)
        subprocess.run([make, P("target"), P("base"), P("w1.pat")], check=True)
        subprocess.run([make, "--checked", P("target"), P("base"), P("w1c.pat")], check=True)
        warm(P("base"), P("target"))

        def clear():
            if os.path.exists(P("out")):
                os.remove(P("out"))

        native = {
            "apply classic": Command("patchapply", [apply_, P("base"), P("w1.pat"), P("out")],
                                     before=clear),
            "apply checked": Command("patchapply", [apply_, P("base"), P("w1c.pat"), P("out")],
                                     before=clear),
            "make classic": Command("patchmake", [make, P("target"), P("base"), P("made")]),
            "make checked": Command("patchmake",
                                    [make, "--checked", P("target"), P("base"), P("made")]),
        }
        module = {name: [] for name in native}
        module["read base"] = []
        module["read target and base"] = []
        backed = None
        for r in range(args.reps):
            log("round %d of %d" % (r + 1, args.reps))
            for command in native.values():
                command.run(work)
            result = subprocess.run(["node", os.path.join(HERE, "web_bench.mjs"), site, work],
                                    check=True, stdout=subprocess.PIPE)
            seconds = json.loads(result.stdout)
            backed = seconds.pop("file_backed")
            for name, value in seconds.items():
                module[name].append(value)
        chromium = run_chromium(work, site, args.reps) if shutil.which("chromium") else None
        log("peak RSS")
        rss = {}
        for mode in ("module", "whole"):
            result = subprocess.run(
                ["/usr/bin/time", "-f", "%M", "node", os.path.join(HERE, "web_memory.mjs"), site,
                 work, mode], check=True, stderr=subprocess.PIPE, text=True)
            rss[mode] = int(result.stderr.split()[-1]) / 1024
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("W1 at %d MiB, %d rounds; the module under Node %s, its files %s" % (
        args.size, args.reps,
        subprocess.run(["node", "--version"], stdout=subprocess.PIPE, text=True).stdout.strip(),
        "file-backed Blobs (fs.openAsBlob)" if backed else "Blobs in memory"))
    print("Load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    print()
    # The floor of each: reading its inputs through Blob.slice alone, once,
    # and twice for a checked apply (the base is identified, then patched).
    floors = {"apply classic": ("read base", 1), "apply checked": ("read base", 2),
              "make classic": ("read target and base", 1),
              "make checked": ("read target and base", 1)}
    table(native, module, floors)
    if chromium is not None:
        print()
        version = re.search(r"Chrome/([\d.]+)", chromium["userAgent"])
        print("The module in headless Chromium %s, %d rounds: its files fetched as Blobs, "
              "the results into the origin's private file system" % (
                  version.group(1) if version else "", args.reps))
        print()
        table(native, chromium["seconds"], floors)
    print()
    print("Peak RSS of Node applying the checked patch into a file: the module %.0f MiB; "
          "holding the base and the result whole (the least that a patcher of whole "
          "files in memory holds) %.0f MiB" % (rss["module"], rss["whole"]))


def table(native, module, floors):
    print("| %-26s | %9s | %9s | %6s | %-9s | %9s | %6s |" % (
        "", "module", "native", "ratio", "<= 3x", "Blob read", "module/read"))
    print("|%s|%s|%s|%s|%s|%s|%s|" % ("-" * 28, "-" * 11, "-" * 11, "-" * 8, "-" * 11,
                                      "-" * 11, "-" * 13))
    for name, command in native.items():
        ours = statistics.median(module[name])
        ratio = ours / command.median
        floor_name, times = floors[name]
        floor = times * statistics.median(module[floor_name])
        label = name.replace("apply", "apply into OUTPUT,")
        print("| %-26s | %7.3f s | %7.3f s | %5.1fx | %-9s | %7.3f s | %10.1fx |" % (
            label, ours, command.median, ratio, "met" if ratio <= 3 else "not met", floor,
            ours / floor))


def run_chromium(work, site, reps):
    """One page load of bench/web_bench_chromium.html in headless Chromium,
    served with the site's files and W1's from 127.0.0.1: the seconds it
    measured, or None (said why) when it could not run."""
    served = os.path.join(work, "served")
    os.mkdir(served)
    for name in os.listdir(site):
        os.symlink(os.path.join(site, name), os.path.join(served, name))
    for name in ("base", "target", "w1.pat", "w1c.pat"):
        os.symlink(os.path.join(work, name), os.path.join(served, name))
    os.symlink(os.path.join(HERE, "web_bench_chromium.html"), os.path.join(served, "bench.html"))
    results = []
    arrived = threading.Event()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/result?"):
                results.append(urllib.parse.unquote(self.path.split("?", 1)[1]))
                arrived.set()
                self.send_response(204)
                self.end_headers()
                return
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=served))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/bench.html?reps=%d" % (server.server_address[1], reps)
    log("headless Chromium: %s" % url)
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + os.path.join(work, "profile"), url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        arrived.wait(timeout=120 + 30 * reps)
    finally:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait()
        server.shutdown()
    if not results:
        log("headless Chromium: no result in time")
        return None
    report = json.loads(results[0])
    if not report["ok"]:
        log("headless Chromium: " + report["error"])
        return None
    return report


if __name__ == "__main__":
    main()
