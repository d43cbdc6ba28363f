"""Mistakes that would otherwise pass without a word: patchmake's operands
given old first (the order of other tools), and an image patched in place
while a file system or a loop device stands on it."""
import contextlib
import os
import shutil
import stat
import struct
import subprocess
import unittest
import zlib

from e2e_support import RUNNER, TempDirTest, edited, posix_only, run

DAY = 24 * 3600
OLD = bytes((i * 31 + 7) % 253 for i in range(150_000))
NEW = edited(OLD, [3, 4096, 100_000, 149_999], 0x3C) + b"appended"


def set_times(path, when):
    os.utime(path, (when, when))


class SwappedOperands(TempDirTest):
    """A TARGET older than BASE is named, and the patch is made all the
    same: times can lie."""

    WARNING = ("patchmake: warning: TARGET '{t}' is older than BASE '{b}'; the "
               "operands are TARGET BASE PATCH, the new version first (the patch "
               "was made as they were given)\n")

    def test_times_decide_the_warning(self):
        # name, TARGET's time less BASE's, warned
        cases = [
            ("a day older", -DAY, True),
            ("older by a minute", -60, True),
            ("newer", DAY, False),
            ("the same time", 0, False),
            ("written in the same instant", -1, False),
        ]
        now = 1_700_000_000
        for name, offset, warned in cases:
            for options in ([], ["--checked"]):
                with self.subTest(name, options=options):
                    # The old version given as TARGET: the mistake itself.
                    target = self.write("t.img", OLD)
                    base = self.write("b.img", NEW)
                    set_times(base, now)
                    set_times(target, now + offset)
                    patch = self.path("upd.pat")
                    made = run("patchmake", *options, target, base, patch)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    expected = self.WARNING.format(t=target, b=base) if warned else ""
                    self.assertEqual(made.stderr.decode(), expected)
                    applied = run("patchapply", base, patch, self.path("out"))
                    self.assertEqual(applied.returncode, 0, applied.stderr)
                    self.assertEqual(self.read("out"), OLD)

    @posix_only("a pipe as TARGET")
    def test_a_target_from_a_pipe_has_no_time_to_compare(self):
        base = self.write("b.img", NEW)
        set_times(base, 4_000_000_000)
        made = run("patchmake", "-", base, self.path("upd.pat"), input=OLD)
        self.assertEqual((made.returncode, made.stderr), (0, b""))

    def test_reversed_checked_patch_is_named_where_the_base_is_its_target(self):
        old = self.write("old.img", OLD)
        new = self.write("new.img", NEW)
        patch = self.path("upd.ck")
        # Old then new, as other delta tools take them.
        made = run("patchmake", "--checked", old, new, patch)
        self.assertEqual(made.returncode, 0, made.stderr)
        hint = ("; if '%s' is the old version, the patch was made the wrong way round "
                "(patchmake takes the new version first)\n" % old)
        for output in (None, self.path("out")):
            with self.subTest(output=output):
                operands = [old, patch] + ([output] if output else [])
                applied = run("patchapply", *operands)
                self.assertEqual(applied.returncode, 0, applied.stderr)
                stderr = applied.stderr.decode()
                self.assertEqual(len(stderr.splitlines()), 1, stderr)
                self.assertIn("'%s' already is the target of patch '%s' (%d bytes, crc32 %08X)"
                              % (old, patch, len(OLD), zlib.crc32(OLD)), stderr)
                self.assertTrue(stderr.endswith(hint), stderr)
                self.assertEqual(self.read("old.img"), OLD)


IMAGE = 8 << 20
# Past the file system's used blocks at the front: a forced run that writes
# there while the image is mounted disturbs nothing the file system holds.
CHANGED = [IMAGE - 5000, IMAGE - 100]


def command(*args):
    return subprocess.run(list(args), capture_output=True)


@posix_only("loop devices and mounts")
@unittest.skipIf(RUNNER, "the loop devices and mounts of the machine the programs run on")
class ImagesInUse(TempDirTest):
    """In place, an image that a loop device or a mounted file system stands
    on is refused before any write, naming them; --force applies anyway;
    into OUTPUT the image is only read. Each device is detached and each
    mount undone however the test ends."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("loop devices and mounts need root")
        mke2fs = shutil.which("mke2fs") or shutil.which("mke2fs", path="/sbin:/usr/sbin")
        if mke2fs is None:
            self.skipTest("no mke2fs here (Debian: e2fsprogs)")
        self.image = self.path("disk.img")
        with open(self.image, "wb") as f:
            f.truncate(IMAGE)
        # Everything written at once: nothing written later behind the test's
        # back while it is mounted.
        made = command(mke2fs, "-q", "-F", "-t", "ext4", "-b", "4096",
                       "-E", "lazy_itable_init=0,lazy_journal_init=0", self.image)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.original = self.image_bytes()
        self.assertEqual([self.original[p] for p in CHANGED], [0] * len(CHANGED))
        self.target = self.write("new.img", edited(self.original, CHANGED, 0xA5))
        self.patch = self.path("upd.pat")
        self.assertEqual(run("patchmake", self.target, self.image, self.patch).returncode, 0)

    def attach(self, stack, path, *options):
        made = command("losetup", *options, "-f", "--show", path)
        if made.returncode != 0:
            self.skipTest("cannot attach a loop device here: %s" % made.stderr.decode().strip())
        device = made.stdout.decode().strip()
        stack.callback(command, "losetup", "-d", device)
        return device

    def mount(self, stack, device, *options):
        # A space, which /proc/self/mountinfo writes as \040.
        point = self.path("mount point")
        os.makedirs(point, exist_ok=True)
        mounted = command("mount", *options, device, point)
        if mounted.returncode != 0:
            self.skipTest("cannot mount here: %s" % mounted.stderr.decode().strip())
        stack.callback(command, "umount", point)
        return point

    def image_bytes(self):
        with open(self.image, "rb") as f:
            return f.read()

    def assert_refused(self, base, words, *options):
        before = self.image_bytes()
        result = run("patchapply", *options, base, self.patch)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         "patchapply: '%s' %s; not patching it in place (--force to do so "
                         "anyway)\n" % (base, words))
        self.assertEqual(result.stdout, b"")
        self.assertEqual(self.image_bytes(), before)

    def test_image_in_place_refused_and_forced(self):
        link = self.path("link.img")
        os.symlink(self.image, link)
        # name, mount options (None: attached only), BASE as given
        cases = [
            ("attached", None, self.image),
            ("mounted read-write", ["-o", "rw"], self.image),
            ("mounted read-only", ["-o", "ro"], self.image),
            ("through a link", ["-o", "ro"], link),
        ]
        for name, mount_options, base in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                with open(self.image, "wb") as f:
                    f.write(self.original)
                device = self.attach(stack, self.image)
                words = "is attached to " + device
                if mount_options is not None:
                    words += " (mounted on %s)" % self.mount(stack, device, *mount_options)
                self.assert_refused(base, words)
                self.assert_refused(base, words, "--check")
                # Into OUTPUT the image is only read.
                out = run("patchapply", base, self.patch, self.path("out"))
                self.assertEqual(out.returncode, 0, out.stderr)
                before = self.image_bytes()
                forced = run("patchapply", "--force", base, self.patch)
                self.assertEqual(forced.returncode, 0, forced.stderr)
                # Mounting may have changed the superblock; the records
                # land in free space all the same.
                self.assertEqual(self.image_bytes(), edited(before, CHANGED, 0xA5))

    def test_mounted_device_itself(self):
        with contextlib.ExitStack() as stack:
            device = self.attach(stack, self.image)
            point = self.mount(stack, device)
            before = self.image_bytes()
            result = run("patchapply", device, self.patch)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.decode(),
                             "patchapply: '%s' is mounted on %s; not patching it in place "
                             "(--force to do so anyway)\n" % (device, point))
            self.assertEqual(self.image_bytes(), before)

    def test_device_held_open_exclusively(self):
        with contextlib.ExitStack() as stack:
            device = self.attach(stack, self.image)
            held = os.open(device, os.O_RDONLY | os.O_EXCL)
            try:
                result = run("patchapply", device, self.patch)
            finally:
                os.close(held)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.decode(),
                             "patchapply: '%s' is in use (held open exclusively by the system "
                             "or a program); not patching it in place (--force to do so "
                             "anyway)\n" % device)
            self.assertEqual(self.image_bytes(), self.original)
            # Let go, it is patched.
            again = run("patchapply", device, self.patch)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(self.image_bytes(), self.read("new.img"))

    def test_partitions(self):
        """A disk whose partition is mounted is in use, and so is its file;
        the partition beside it is not."""
        sector = 512
        table = bytearray(sector)
        # Two Linux partitions, 6 MiB from 1 MiB on and the rest.
        for slot, (start, count) in enumerate([(2048, 12288), (14336, 18432)]):
            table[446 + 16 * slot:446 + 16 * (slot + 1)] = struct.pack(
                "<B3sB3sII", 0, b"", 0x83, b"", start, count)
        table[510:512] = b"\x55\xaa"
        disk = self.write("parts.img", bytes(table) + bytes(32768 * sector - sector))
        with contextlib.ExitStack() as stack:
            device = self.attach(stack, disk, "-P")
            first, second = device + "p1", device + "p2"
            nodes = {}
            for node in (first, second):
                # Where no device manager makes the partitions' nodes, they
                # are made here from what the kernel says of them.
                name = os.path.basename(node)
                nodes[node] = node if os.path.exists(node) else self.path(name)
                if nodes[node] != node:
                    try:
                        with open("/sys/class/block/%s/dev" % name) as f:
                            major, minor = map(int, f.read().split(":"))
                    except OSError:
                        self.skipTest("the kernel finds no partitions on a loop device here")
                    os.mknod(nodes[node], 0o600 | stat.S_IFBLK, os.makedev(major, minor))
            made = command("mke2fs", "-q", "-F", "-t", "ext4", nodes[first])
            self.assertEqual(made.returncode, 0, made.stderr)
            point = self.mount(stack, nodes[first])
            with open(nodes[second], "rb") as f:
                old = f.read()
            new = edited(old, [0, 5000, len(old) - 1], 0x77)
            patch = self.path("part.pat")
            made = run("patchmake", self.write("part-new", new), self.write("part-old", old),
                       patch)
            self.assertEqual(made.returncode, 0, made.stderr)
            for base, words in [
                    (device, "has partition %s mounted on %s" % (first, point)),
                    (disk, "is attached to %s (partition %s mounted on %s)" % (device, first, point))]:
                with self.subTest(base=base):
                    before = self.read("parts.img")
                    result = run("patchapply", base, patch)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr.decode(),
                                     "patchapply: '%s' %s; not patching it in place (--force "
                                     "to do so anyway)\n" % (base, words))
                    self.assertEqual(self.read("parts.img"), before)
            applied = run("patchapply", nodes[second], patch)
            self.assertEqual(applied.returncode, 0, applied.stderr)
            with open(nodes[second], "rb") as f:
                self.assertEqual(f.read(), new)


if __name__ == "__main__":
    unittest.main()
