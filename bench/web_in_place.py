"""What writing into an existing file costs in Chromium, against writing
the same file anew, in one run: the page's question of patching a picked
file in place.

    web_in_place.py [--mib N]

In headless Chromium (no one to answer a file picker) the files are in the
origin's private file system, which offers the same FileSystemFileHandle as
a picked file, and more:

  new file      createWritable(), N MiB written, close(): the reference
  one byte      createWritable({keepExistingData: true}), one byte written,
                close(): what changing a picked file in place costs
  sync handle   createSyncAccessHandle() in a worker, one byte written,
                flush(), close(): in place for real, but only for the
                origin's own files, never a picked one

Prints each time and its ratio to the reference.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

SCRIPT = r"""
const [mib, done] = arguments;
(async () => {
  const root = await navigator.storage.getDirectory();
  const file = await root.getFileHandle("bench.img", { create: true });
  const piece = new Uint8Array(1 << 20).fill(0x5a);
  const time = async (work) => { const t = performance.now(); await work(); return performance.now() - t; };
  const rounds = 3;
  const best = async (work) => { let b = Infinity; for (let i = 0; i < rounds; i++) b = Math.min(b, await time(work)); return b; };
  const newFile = await best(async () => {
    const w = await file.createWritable();
    for (let i = 0; i < mib; i++) await w.write(piece);
    await w.close();
  });
  const oneByte = await best(async () => {
    const w = await file.createWritable({ keepExistingData: true });
    await w.write({ type: "write", position: (mib << 20) >> 1, data: new Uint8Array([1]) });
    await w.close();
  });
  const worker = new Worker(URL.createObjectURL(new Blob([`
    onmessage = async () => {
      const root = await navigator.storage.getDirectory();
      const file = await root.getFileHandle("bench.img");
      let b = Infinity;
      for (let i = 0; i < ${rounds}; i++) {
        const t = performance.now();
        const h = await file.createSyncAccessHandle();
        h.write(new Uint8Array([2]), { at: ${(1 << 20) >> 1} * ${mib} });
        h.flush();
        h.close();
        b = Math.min(b, performance.now() - t);
      }
      postMessage(b);
    };`], { type: "text/javascript" })));
  const syncHandle = await new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); worker.postMessage(0); });
  const size = (await file.getFile()).size;
  await root.removeEntry("bench.img");
  done({ newFile, oneByte, syncHandle, size });
})().catch((e) => done({ error: String(e) }));
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=512)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="patchtools-in-place-")
    # An empty page: a secure context (127.0.0.1) without the site's policy.
    site = os.path.join(root, "site")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>in place</title>\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                               "--directory", site], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/index.html" % port, timeout=2).close()
                break
            except OSError:
                time.sleep(0.1)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--user-data-dir=" + os.path.join(root, "profile")):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_script_timeout(3600)
        driver.get("http://127.0.0.1:%d/index.html" % port)
        r = driver.execute_async_script(SCRIPT, args.mib)
        if "error" in r:
            sys.exit("web_in_place: " + r["error"])
        assert r["size"] == args.mib << 20, r
        print("Chromium %s, a file of %d MiB in the origin's private file system (best of 3):"
              % (driver.capabilities.get("browserVersion", "?"), args.mib))
        for name, key in (("new file, all written", "newFile"),
                          ("one byte, keepExistingData", "oneByte"),
                          ("one byte, sync access handle", "syncHandle")):
            print("  %-30s %9.1f ms  %6.3fx" % (name, r[key], r[key] / r["newFile"]))
    finally:
        if driver:
            driver.quit()
        server.kill()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
