import patchtools

# Two versions of a file.
old = bytes(range(256)) * 4096
new = bytearray(old)
new[1000:1004] = b"\xde\xad\xbe\xef"
new += b"and a new end"
with open("old.img", "wb") as f:
    f.write(old)
with open("new.img", "wb") as f:
    f.write(new)

# Files by name, as patchmake and patchapply:
crc = patchtools.make("new.img", "old.img", "upd.pat", checked=True)
patchtools.apply("old.img", "upd.pat", "new-copy.img", expect_crc=crc,
                 progress=lambda percent: print("\r%d%%" % percent, end=""))
print()
try:
    patchtools.apply("lost.img", "upd.pat", "out.img")
except patchtools.PatchError as error:
    print(error)  # cannot open 'lost.img': No such file or directory
    print(error.code == patchtools.E_SYSTEM, error.filename, error.errno)
for record in patchtools.records("upd.pat"):
    print(record.offset, record.data.hex())

# Bytes in, bytes out:
patch = patchtools.make_bytes(new, old)
assert patchtools.apply_bytes(old, patch) == new

# Bytes as they come, e.g. from a socket:
out = bytearray()


def write(offset, data):
    out[offset:offset + len(data)] = data


applier = patchtools.Applier(read=lambda offset, n: old[offset:offset + n],
                             write=write)
for at in range(0, len(patch), 4096):
    applier.feed(patch[at:at + 4096])
assert applier.finish() == patchtools.crc32(new) and out == new
print("the result's crc32: %08X" % crc)
