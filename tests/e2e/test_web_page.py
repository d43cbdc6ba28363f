"""The web page end to end, in headless Chromium driven through its own
controls: files picked through the file inputs, results saved as downloads
into a folder of the test's own, compared with cmp and zlib's CRC-32 and
with what the native programs write and make of them. One browser, started
once, serves every case; the site is served by python3 -m http.server on
127.0.0.1.

PATCHTOOLS_SITE        the built site (make web's build-web/site)
PATCHTOOLS_BIN         the native programs (the tests64 build)
PATCHTOOLS_SCREENSHOT  where to save a picture of the page after a patch
                       was applied (the README's)
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import zlib

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from e2e_support import GiB, MiB, crc32_of_file, edited, files_equal, run

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.environ.get("PATCHTOOLS_SITE", os.path.join(HERE, "..", "..", "build-web", "site"))
SCREENSHOT = os.environ.get("PATCHTOOLS_SCREENSHOT")
CHROMIUM = os.environ.get("PATCHTOOLS_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("PATCHTOOLS_CHROMEDRIVER", "/usr/bin/chromedriver")

BASE = bytes((i * 13 + 1) % 251 for i in range(300_000))
# The record shapes of the programs' own tests: bytes changed at either end
# and across a 64 KiB boundary, a target longer and one shorter than the base.
SHAPES = {
    "longer": edited(BASE, [0, 7, 1000, 1001, 70_000, 150_000, 299_999], 0x5A)
    + bytes((i * 7) % 256 for i in range(1000)),
    "shorter": edited(BASE[:250_000], [3, 65_530, 65_536, 65_540, 249_999], 0xA5),
    "a long run": BASE[:100_000] + bytes(range(256)) * 40 + BASE[110_240:],
}
TARGET = SHAPES["longer"]

# The page's JavaScript heap and WebAssembly memory while it patches 1 GiB,
# besides the patch, which the module may keep whole.
MEMORY_LIMIT = 64 * MiB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="patchtools-web-")
        # The site as built, and beside it a folder for patches published
        # with the page.
        cls.site = os.path.join(cls.root, "site")
        shutil.copytree(SITE, cls.site)
        os.mkdir(os.path.join(cls.site, "patches"))
        cls.server = None
        for _ in range(5):
            port = free_port()
            server = subprocess.Popen(
                [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                 "--directory", cls.site],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.origin = "http://127.0.0.1:%d" % port
            for _ in range(100):
                if server.poll() is not None:
                    break
                try:
                    urllib.request.urlopen(cls.origin + "/index.html", timeout=2).close()
                    cls.server = server
                    break
                except OSError:
                    time.sleep(0.1)
            if cls.server:
                break
            server.kill()
            server.wait()
        if not cls.server:
            raise RuntimeError("python3 -m http.server did not start")

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--window-size=1000,1200", "--disable-dev-shm-usage",
                    "--user-data-dir=" + os.path.join(cls.root, "profile"),
                    "--no-first-run", "--disable-background-networking"):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        try:
            cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            cls.server.kill()
            cls.server.wait()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    # -- the page's controls, downloads and memory ----------------------------

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.root)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.downloads = self.path("downloads")
        os.mkdir(self.downloads)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.addCleanup(self.assert_only_own_requests)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def make(self, target, base, name, checked=True):
        patch = self.path(name)
        made = run("patchmake", *(["--checked"] if checked else []), target, base, patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        return patch

    def open_page(self, query=""):
        # Headless Chromium has no one to answer a save picker: downloads.
        self.driver.get(self.origin + "/index.html?save=download" + query)
        self.wait_for(lambda: self.js("return document.documentElement.dataset.ready === '1'"),
                      "the page did not start")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, condition, what, timeout=60, poll=0.1):
        try:
            return WebDriverWait(self.driver, timeout, poll).until(lambda _: condition())
        except TimeoutException:
            self.fail("%s (the page says: %s)" % (what, self.element("main").text))

    def element(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def pick(self, input_id, path):
        self.element("#" + input_id).send_keys(path)

    def kind(self, box):
        return self.element("#" + box).get_attribute("data-kind")

    def wait_kind(self, box, kinds, timeout=60, during=None):
        def settled():
            if during:
                during()
            return self.kind(box) in kinds
        self.wait_for(settled, "%s never became %s" % (box, " or ".join(kinds)), timeout)
        return self.kind(box)

    def saved(self, timeout=60):
        """The one file downloaded, once Chromium has finished it."""
        def done():
            names = os.listdir(self.downloads)
            finished = [n for n in names if not n.endswith(".crdownload")]
            return len(names) == 1 and finished
        self.wait_for(done, "nothing was downloaded", timeout)
        return os.path.join(self.downloads, os.listdir(self.downloads)[0])

    def assert_nothing_saved(self):
        time.sleep(1)  # a download is started at once, if at all
        self.assertEqual(os.listdir(self.downloads), [])

    def assert_only_own_requests(self):
        """The page asked for nothing but its own site's files."""
        for entry in self.driver.get_log("performance"):
            event = json.loads(entry["message"])["message"]
            # The browser's own pages (its download bubble) are not the page's.
            if (event["method"] == "Network.requestWillBeSent"
                    and event["params"].get("documentURL", "").startswith(self.origin + "/")):
                url = event["params"]["request"]["url"]
                if not url.startswith(("blob:", "data:")):
                    self.assertTrue(url.startswith(self.origin + "/"), url)

    def apply_in_page(self, base, patch, during=None):
        """Picks BASE and PATCH, waits for the verdict; returns it."""
        self.pick("apply-base", base)
        self.pick("apply-patch", patch)
        return self.wait_kind("apply-verdict", ("right", "already", "wrong", "damaged", "classic", "error"),
                              timeout=600, during=during)

    def memory(self):
        """(held, with garbage): the page's JavaScript heap and the buffers
        outside it, WebAssembly memory among them, in bytes, after a
        collection and before it. Between collections the heap also holds
        the pieces of the files already read; held memory is what would
        grow with the file."""
        def usage():
            u = self.driver.execute_cdp_cmd("Runtime.getHeapUsage", {})
            return u["usedSize"] + u["backingStorageSize"]
        before = usage()
        self.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        return usage(), before

    # -- cases ---------------------------------------------------------------

    def test_a_patch_applied_to_a_picked_base_is_saved_as_its_target(self):
        base = self.write("base.img", BASE)
        for shape, target_bytes in SHAPES.items():
            for checked in (True, False):
                with self.subTest(shape=shape, checked=checked):
                    for name in os.listdir(self.downloads):
                        os.unlink(os.path.join(self.downloads, name))
                    target = self.write("target", target_bytes)
                    patch = self.make(target, base, "upd.pat", checked)
                    self.open_page()
                    verdict = self.apply_in_page(base, patch)
                    self.assertEqual(verdict, "right" if checked else "classic")
                    self.element("#apply-run").click()
                    self.wait_kind("apply-outcome", ("done", "refused", "error"))
                    outcome = self.element("#apply-outcome")
                    self.assertEqual(self.kind("apply-outcome"), "done", outcome.text)
                    crc = "%08X" % zlib.crc32(target_bytes)
                    self.assertEqual(outcome.get_attribute("data-crc"), crc)
                    self.assertIn(crc, outcome.text)
                    self.assertEqual(outcome.get_attribute("data-match"), "true" if checked else "unknown")
                    result = self.saved()
                    self.assertEqual(os.path.basename(result), "base.img")
                    self.assertTrue(files_equal(result, target))
                    self.assertEqual(crc32_of_file(result), zlib.crc32(target_bytes))
                    if SCREENSHOT and checked and shape == "longer":
                        self.screenshot(SCREENSHOT)

    def screenshot(self, path):
        """The whole page, 900 pixels wide, as a PNG."""
        metrics = {"width": 900, "height": 800, "deviceScaleFactor": 1, "mobile": False}
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
        try:
            metrics["height"] = self.js("return document.documentElement.scrollHeight")
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
            self.driver.save_screenshot(path)
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_refused_bases_and_patches_save_nothing(self):
        base = self.write("base", BASE)
        target = self.write("target", TARGET)
        checked = self.read(self.make(target, base, "upd.ck"))
        classic = self.read(self.make(target, base, "upd.pat", checked=False))
        cases = [
            # (what, base, patch, verdict)
            ("another version of the base, of its length", edited(BASE, [5, 123_456], 0x01), checked, "wrong"),
            ("a base of another length", BASE[:-1], checked, "wrong"),
            ("a byte changed in a record", BASE, edited(checked, [60], 0x40), "damaged"),
            ("a byte changed in the envelope", BASE, edited(checked, [20], 0x01), "damaged"),
            ("a patch cut short", BASE, checked[:-30], "damaged"),
            ("a classic patch cut inside a record", BASE, classic[:-3], "damaged"),
            ("no patch at all", BASE, b"\xff" * 100, "damaged"),
            ("the target itself", TARGET, checked, "already"),
        ]
        for what, base_bytes, patch_bytes, verdict in cases:
            with self.subTest(what):
                base = self.write("base", base_bytes)
                patch = self.write("upd", patch_bytes)
                self.open_page()
                self.assertEqual(self.apply_in_page(base, patch), verdict)
                self.assertTrue(self.element("#apply-verdict").text)
                self.assertFalse(self.element("#apply-run").is_enabled())
                if verdict in ("wrong", "damaged"):
                    # The button forced: the module itself refuses, and the
                    # page keeps nothing of what it was given.
                    self.js("const b = document.getElementById('apply-run'); b.disabled = false; b.click();")
                    self.wait_kind("apply-outcome", ("done", "refused", "error"))
                    self.assertEqual(self.kind("apply-outcome"), "refused", self.element("#apply-outcome").text)
                self.assert_nothing_saved()

    def test_a_patch_created_in_the_page_is_the_one_patchmake_writes(self):
        base = self.write("old.img", BASE)
        target = self.write("new.img", TARGET)
        for checked in (True, False):
            with self.subTest(checked=checked):
                for name in os.listdir(self.downloads):
                    os.unlink(os.path.join(self.downloads, name))
                self.open_page()
                self.element("#tab-create").click()
                box = self.element("#create-checked")
                self.assertTrue(box.is_selected(), "a checked patch is the default")
                if not checked:
                    box.click()
                self.pick("create-target", target)
                self.pick("create-base", base)
                self.element("#create-run").click()
                self.wait_kind("create-outcome", ("done", "refused", "error"))
                self.assertEqual(self.kind("create-outcome"), "done", self.element("#create-outcome").text)
                patch = self.saved()
                self.assertEqual(os.path.basename(patch), "new.img.pat")
                self.assertTrue(files_equal(patch, self.make(target, base, "native.pat", checked)))
                result = self.path("result")
                applied = run("patchapply", base, patch, result)
                self.assertEqual(applied.returncode, 0, applied.stderr)
                self.assertTrue(files_equal(result, target))

    def test_inspect_says_what_patchlist_says(self):
        base = self.write("base", BASE)
        target = self.write("target", TARGET)
        patch = self.make(target, base, "upd.ck")
        listed = run("patchlist", "--summary", "--json", patch)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        summary = json.loads(listed.stdout)
        self.open_page()
        self.element("#tab-inspect").click()
        self.pick("inspect-patch", patch)
        self.assertEqual(self.wait_kind("inspect-verdict", ("sound", "damaged")), "sound")
        facts = self.element("#inspect-facts").text
        for value in (summary["target_crc32"], summary["base_crc32"], "{:,}".format(summary["records"]),
                      "{:,} bytes".format(summary["target_length"])):
            self.assertIn(value, facts)

    def test_a_patch_published_with_the_page_is_preloaded_from_its_own_site_only(self):
        base = self.write("base", BASE)
        target = self.write("target", TARGET)
        shutil.copy(self.make(target, base, "upd.ck"), os.path.join(self.site, "patches", "game-1.1.pat"))
        self.open_page("&patch=patches/game-1.1.pat")
        self.wait_for(lambda: "from this site" in self.element("#apply-patch-picked").text,
                      "the published patch was not loaded")
        self.pick("apply-base", base)
        self.assertEqual(self.wait_kind("apply-verdict", ("right", "wrong", "damaged", "error")), "right")
        # Another origin (127.0.0.2 is another host to the browser): refused
        # without a request, which assert_only_own_requests checks.
        for elsewhere in (self.origin.replace("127.0.0.1", "127.0.0.2") + "/patches/game-1.1.pat",
                          "//127.0.0.2/x.pat"):
            with self.subTest(elsewhere):
                self.open_page("&patch=" + urllib.parse.quote(elsewhere, safe=""))
                self.wait_for(lambda: "not on this site" in self.element("#apply-patch-picked").text,
                              "a patch from another site was not refused")

    def test_keyboard_labels_and_a_phone_s_width(self):
        self.open_page()
        unlabelled = self.js("return [...document.querySelectorAll('input, button:not([role=tab])')]"
                             ".filter(e => e.tagName === 'INPUT' ? !e.labels.length : !e.textContent.trim())"
                             ".map(e => e.id)")
        self.assertEqual(unlabelled, [])
        self.element("#tab-apply").send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.js("return document.activeElement.id"), "tab-create")
        self.assertTrue(self.element("#create").is_displayed())
        self.assertFalse(self.element("#apply").is_displayed())
        self.driver.switch_to.active_element.send_keys(Keys.END)
        self.assertTrue(self.element("#inspect").is_displayed())
        self.driver.set_window_size(360, 800)
        try:
            self.wait_for(lambda: self.js("return innerWidth") <= 360, "the window did not resize")
            for tab in ("apply", "create", "inspect"):
                self.element("#tab-" + tab).click()
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"),
                                     self.js("return innerWidth"), tab)
        finally:
            self.driver.set_window_size(1000, 1200)

    def test_a_1_gib_base_is_patched_in_little_memory(self):
        # Sparse files: changes at the start, across the middle and at the end.
        size = 1 * GiB
        changes = [(0, b"\x01" * 300), (size // 2 - 100, bytes(range(256)) * 4), (size - 10, b"\xee" * 10)]
        base, target = self.path("disk.img"), self.path("target.img")
        for path, writes in ((base, [(size // 3, b"base")]), (target, [(size // 3, b"base")] + changes)):
            with open(path, "wb") as f:
                f.truncate(size)
                for position, data in writes:
                    f.seek(position)
                    f.write(data)
        patch = self.make(target, base, "upd.ck")
        peak = [0, 0]

        def sample():
            peak[:] = map(max, peak, self.memory())

        self.open_page()
        self.assertEqual(self.apply_in_page(base, patch, during=sample), "right")
        self.element("#apply-run").click()
        self.wait_kind("apply-outcome", ("done", "refused", "error"), timeout=900, during=sample)
        self.assertEqual(self.kind("apply-outcome"), "done", self.element("#apply-outcome").text)
        limit = MEMORY_LIMIT + os.path.getsize(patch)
        print("\npage memory while patching 1 GiB: %.1f MiB held at most, %.1f MiB with garbage (limit %.1f MiB)"
              % (peak[0] / MiB, peak[1] / MiB, limit / MiB), file=sys.stderr)
        self.assertLess(peak[0], limit)
        result = self.saved(timeout=600)
        self.assertTrue(files_equal(result, target))
        self.assertEqual(crc32_of_file(result), crc32_of_file(target))
        # Once more, cancelled part-way: nothing is kept.
        os.unlink(result)
        self.element("#apply-run").click()
        self.wait_for(lambda: "Writing" in self.element("#apply-progress-text").text, "the second run did not start")
        self.element("#apply-cancel").click()
        self.assertEqual(self.wait_kind("apply-outcome", ("done", "cancelled", "refused", "error")), "cancelled")
        self.assert_nothing_saved()

if __name__ == "__main__":
    unittest.main()
