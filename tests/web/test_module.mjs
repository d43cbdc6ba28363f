// patchtools.js under Node against the native programs on the same files:
// patchmake's patch and the module's byte for byte, the result and its
// CRC-32 as patchapply writes them, both forms, and patchapply's words for
// every patch and base that it refuses. PATCHTOOLS_BUILD names the
// programs' folder, PATCHTOOLS_SITE the built site (make test-web).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

const build = process.env.PATCHTOOLS_BUILD ?? "build";
const site = process.env.PATCHTOOLS_SITE ?? "build-web/site";
const { applyPatch, codes, inspectPatch, makePatch, PatchError } = await import(
  join(site, "patchtools.js").replace(/^(?!\/)/, `${process.cwd()}/`)
);

// The block of the maker's comparison: records never cross it.
const BLOCK = 65536;

let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), "patchtools-web-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Runs a program in the scratch folder, so that its messages name the files
// as the module does (by their bare names).
function run(name, ...args) {
  const result = spawnSync(join(build, name), args, { cwd: dir });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

function put(name, bytes) {
  writeFileSync(join(dir, name), bytes);
  return name;
}

const get = (name) => new Uint8Array(readFileSync(join(dir, name)));

// A Blob with a name, as a File has.
function named(name, bytes) {
  const blob = new Blob([bytes]);
  Object.defineProperty(blob, "name", { value: name });
  return blob;
}

// Byte for byte (assert.deepEqual is slow on large arrays).
function same(actual, expected, what) {
  const a = Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength);
  const b = Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength);
  if (!a.equals(b)) {
    let at = 0;
    while (at < a.length && a[at] === b[at]) at++;
    assert.fail(`${what}: ${a.length} bytes, ${b.length} expected, the first difference at ${at}`);
  }
}

async function bytesOf(blob) {
  return new Uint8Array(await blob.arrayBuffer());
}

// patchapply's one line about a refusal, without its program name.
function refusal(result) {
  assert.equal(result.status, 1, result.stderr);
  const lines = result.stderr.split("\n").filter((line) => line !== "");
  assert.equal(lines.length, 1, result.stderr);
  return lines[0].replace(/^patchapply: /, "");
}

// The CRC-32 that patchapply prints at the end; null where it prints none
// (a patch without records).
function printedCrc(result) {
  assert.equal(result.status, 0, result.stderr);
  const match = /Result crc32=([0-9A-F]{8})/.exec(result.stdout.toString());
  return match ? Number.parseInt(match[1], 16) : null;
}

// The CRC-32 of zlib, a byte at a time: the reference.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function referenceCrc(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A WritableStream that records what reaches it.
function recordingStream() {
  const state = { chunks: [], closed: false, aborted: false };
  const stream = new WritableStream({
    write(chunk) {
      state.chunks.push(new Uint8Array(chunk));
    },
    close() {
      state.closed = true;
    },
    abort() {
      state.aborted = true;
    },
  });
  state.bytes = () => Buffer.concat(state.chunks);
  return { stream, state };
}

// A seeded generator (xorshift32), so that a failure can be run again.
function generator(seed) {
  let x = seed >>> 0 || 1;
  const next = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
  const below = (n) => next() % n;
  const bytes = (n) => {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = next() & 0xff;
    return out;
  };
  return { below, bytes };
}

// The shapes of the end-to-end round trips: scattered bytes, bursts,
// differing bytes a few apart, appended and cut targets, unrelated files,
// lengths at block boundaries, empty files.
function pairs(seed, count) {
  const rng = generator(seed);
  const length = () => {
    const kind = rng.below(10);
    if (kind === 0) return [0, 1, 2, 255, 256, 257][rng.below(6)];
    if (kind <= 4) return 1 + rng.below(2000);
    if (kind <= 6) return Math.max(0, (1 + rng.below(3)) * BLOCK + rng.below(600) - 300);
    return rng.below(3 * BLOCK + 300);
  };
  const baseOf = (n) => (rng.below(3) === 0 ? new Uint8Array(n).fill(rng.below(3)) : rng.bytes(n));
  const edits = {
    scattered(data) {
      const out = data.slice();
      for (let i = 1 + rng.below(60); out.length && i > 0; i--) out[rng.below(out.length)] ^= 1 + rng.below(255);
      return out;
    },
    bursts(data) {
      const out = data.slice();
      for (let i = 1 + rng.below(6); out.length && i > 0; i--) {
        const start = rng.below(out.length);
        const end = Math.min(out.length, start + 1 + rng.below(1200));
        out.set(rng.bytes(end - start), start);
      }
      return out;
    },
    gaps(data) {
      const out = data.slice();
      if (out.length) {
        let p = rng.below(out.length);
        for (let i = 1 + rng.below(120); i > 0 && p < out.length; i--) {
          out[p] ^= 0xff;
          p += 1 + rng.below(6);
        }
      }
      return out;
    },
    appended: (data) => Buffer.concat([data, rng.bytes(1 + rng.below(2 * BLOCK))]),
    truncated: (data) => data.slice(0, rng.below(data.length + 1)),
  };
  const names = Object.keys(edits);
  const out = [];
  for (let i = 0; i < count; i++) {
    const base = baseOf(length());
    if (rng.below(12) === 0) {
      out.push({ shape: "unrelated", target: rng.bytes(length()), base });
      continue;
    }
    let target = base;
    const shape = [];
    for (let k = 1 + rng.below(3); k > 0; k--) {
      const name = names[rng.below(names.length)];
      shape.push(name);
      target = new Uint8Array(edits[name](target));
    }
    out.push({ shape: shape.join("+"), target, base });
  }
  return out;
}

// Records far apart: the applier reads several windows of base between
// them, each a wait on the Blob; a base longer than the target; a target
// longer than the base; no record at all.
function largeShapes() {
  const rng = generator(7);
  const base = rng.bytes(5 * (1 << 20) + 4321);
  const far = base.slice();
  far[3] ^= 1;
  far[far.length - 2] ^= 1;
  const middle = base.slice();
  middle.set(rng.bytes(300), 2 * (1 << 20) - 150);
  return [
    { shape: "two records 5 MiB apart", target: far, base },
    { shape: "a burst across the first window's end", target: middle, base },
    { shape: "the base cut by 1 MiB", target: base.slice(0, base.length - (1 << 20)), base },
    { shape: "1 MiB appended", target: Buffer.concat([base, rng.bytes(1 << 20)]), base },
    { shape: "no record", target: base, base },
  ];
}

const FORMS = [
  { form: "classic", flags: [] },
  { form: "checked", flags: ["--checked"] },
];

describe("the module and the programs on the same files", () => {
  const cases = [...pairs(20261216, 40), ...largeShapes()];
  for (const { form, flags } of FORMS) {
    test(`${form}: the same patch, the same result and CRC-32`, async () => {
      for (const [index, { shape, target, base }] of cases.entries()) {
        const what = `pair ${index} (${shape}, target ${target.length}, base ${base.length})`;
        put("target", target);
        put("base", base);
        const made = run("patchmake", ...flags, "target", "base", "patch");
        assert.equal(made.status, 0, made.stderr);
        const patch = get("patch");
        const ours = await makePatch(named("target", target), named("base", base), {
          checked: form === "checked",
        });
        same(await bytesOf(ours), patch, `${what}: makePatch`);

        const applied = run("patchapply", "base", "patch", "out");
        const crc = printedCrc(applied);
        const result = await applyPatch(named("base", base), named("patch", patch));
        same(await bytesOf(result.blob), get("out"), `${what}: applyPatch`);
        same(get("out"), target, what);
        assert.equal(result.crc32, referenceCrc(target), what);
        if (crc !== null) assert.equal(result.crc32, crc, what);
        assert.equal(result.alreadyTarget, false, what);
      }
    });
  }

  test("a result written into a WritableStream, with progress to the end", async () => {
    const { target, base } = largeShapes()[0];
    put("target", target);
    put("base", base);
    run("patchmake", "--checked", "target", "base", "patch");
    const { stream, state } = recordingStream();
    const seen = [];
    const result = await applyPatch(named("base", base), named("patch", get("patch")), {
      output: stream,
      onProgress: (done, total) => seen.push([done, total]),
    });
    assert.deepEqual(Object.keys(result).sort(), ["alreadyTarget", "crc32"]);
    assert.ok(state.closed);
    same(state.bytes(), target, "the stream");
    assert.ok(seen.length > 2);
    const [done, total] = seen[seen.length - 1];
    assert.equal(done, total);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i][0] >= seen[i - 1][0]);
  });

  test("the target given as the base of a checked patch: alreadyTarget, the target's bytes", async () => {
    const { target, base } = pairs(5, 1)[0];
    put("target", target);
    put("base", base);
    run("patchmake", "--checked", "target", "base", "patch");
    const native = run("patchapply", "target", "patch", "out");
    assert.match(native.stderr, /already is the target/);
    const result = await applyPatch(named("target", target), named("patch", get("patch")));
    assert.equal(result.alreadyTarget, true);
    assert.equal(result.crc32, printedCrc(native));
    same(await bytesOf(result.blob), target, "the result");
  });
});

// A checked patch of a few records, the classic patch of the same pair, and
// the base they are for.
function samplePatches() {
  const rng = generator(99);
  const base = rng.bytes(3 * BLOCK + 17);
  const target = base.slice();
  for (const at of [0, 100, BLOCK - 1, 2 * BLOCK + 5, target.length - 1]) target[at] ^= 0x5a;
  target.set(rng.bytes(300), BLOCK + 10);
  put("base", base);
  put("target", target);
  run("patchmake", "target", "base", "classic");
  run("patchmake", "--checked", "target", "base", "checked");
  return { base, target, classic: get("classic"), checked: get("checked") };
}

const u64 = (value) => {
  const out = Buffer.alloc(8);
  out.writeBigUInt64LE(BigInt(value));
  return out;
};
const rec = (offset, data, code = data.length % 256) =>
  Buffer.concat([u64(offset), Buffer.from([code]), Buffer.from(data)]);

describe("what is refused, in patchapply's words, with nothing written", () => {
  // Every patch patchapply refuses: cut anywhere in the envelope, at every
  // record boundary and inside records and the trailer; a byte changed
  // anywhere; classic patches with each fault of a record.
  function damagedPatches() {
    const { classic, checked } = samplePatches();
    const list = [];
    const cuts = new Set([0, 4, 8, 20, 39, 40, 47, 48, 49, 60]);
    for (let at = 48; at < checked.length - 24; ) {
      const code = checked[at + 8];
      at += 9 + (code || 256);
      cuts.add(at);
      cuts.add(at - 1);
    }
    for (const back of [24, 20, 16, 8, 1]) cuts.add(checked.length - back);
    for (const cut of [...cuts].sort((a, b) => a - b)) {
      list.push([`checked, cut at ${cut}`, checked.subarray(0, cut)]);
    }
    for (const at of [0, 3, 7, 9, 12, 17, 25, 33, 37, 40, 45, 48, 56, 57, 100, checked.length - 30,
      checked.length - 24, checked.length - 16, checked.length - 8, checked.length - 1]) {
      const damaged = checked.slice();
      damaged[at] ^= 0x10;
      list.push([`checked, byte ${at} changed`, damaged]);
    }
    list.push(["checked, a byte after the trailer", Buffer.concat([checked, Buffer.from([0])])]);
    for (const cut of [1, 7, 9, 16, 17, 20, classic.length - 1]) {
      list.push([`classic, cut at ${cut}`, classic.subarray(0, cut)]);
    }
    const length = classic.length;
    list.push(
      ["classic, a record beyond the target", Buffer.concat([u64(10), rec(8, [1, 2, 3])])],
      ["classic, the first record far beyond the target", Buffer.concat([u64(10), rec(1 << 40, [1])])],
      ["classic, overlapping records", Buffer.concat([u64(100), rec(8, [1, 2, 3]), rec(9, [4])])],
      ["classic, records out of order", Buffer.concat([u64(100), rec(50, [1]), rec(8, [4])])],
      ["classic, the offset of the end mark", Buffer.concat([u64(100), u64(2n ** 64n - 1n)])],
      ["classic, a record cut and beyond the target", Buffer.concat([u64(10), rec(8, [1, 2, 3]).subarray(0, 10)])],
      ["classic, a length code of 0 cut short", Buffer.concat([u64(1000), rec(0, [7], 0)])],
      ["classic, the top bit of the length", Buffer.concat([u64(2n ** 63n + 5n), rec(0, [1])])],
      ["not a patch: text", Buffer.from("This is a text file that someone took for a patch.\n")],
      ["classic, a sound patch of length " + length + " followed by a stray byte", Buffer.concat([classic, Buffer.from([1])])],
    );
    return list;
  }

  test("damaged and cut patches", async () => {
    const { base } = samplePatches();
    for (const [what, bytes] of damagedPatches()) {
      put("patch.pt", bytes);
      const native = run("patchapply", "base", "patch.pt", "out");
      if (native.status === 0) {
        // A classic patch cut at a record's end is a sound, shorter patch:
        // the module applies it alike.
        const result = await applyPatch(named("base", base), named("patch.pt", bytes));
        assert.equal(result.crc32, printedCrc(native), what);
        same(await bytesOf(result.blob), get("out"), what);
        continue;
      }
      const words = refusal(native);
      const { stream, state } = recordingStream();
      await assert.rejects(
        applyPatch(named("base", base), named("patch.pt", bytes), { output: stream }),
        (error) => {
          assert.ok(error instanceof PatchError, `${what}: ${error}`);
          assert.equal(error.message, words, what);
          assert.equal(error.code, codes.PT_E_DAMAGED, what);
          return true;
        },
        what,
      );
      assert.equal(state.chunks.length, 0, `${what}: bytes were written`);
      const summary = await inspectPatch(named("patch.pt", bytes));
      const listed = JSON.parse(
        spawnSync(join(build, "patchlist"), ["--json", "patch.pt"], { cwd: dir }).stdout.toString(),
      );
      // The fault in patchapply's words (patchlist reads front to back
      // and may name a later one first); the header's fields as patchlist
      // gives them wherever the module could read the header.
      assert.equal(summary.sound, false, what);
      assert.equal(summary.fault, words, what);
      if (summary.form !== "unknown") {
        assert.equal(summary.form, listed.form, what);
        // (A checked patch whose two target lengths differ: each names one.)
        if (summary.form === "classic") assert.equal(summary.targetLength, listed.target_length, what);
        assert.equal(summary.baseLength, listed.base_length, what);
        assert.equal(summary.baseCrc32, listed.base_crc32 && Number.parseInt(listed.base_crc32, 16), what);
        assert.equal(summary.targetCrc32, listed.target_crc32 && Number.parseInt(listed.target_crc32, 16), what);
      }
    }
  });

  test("wrong bases", async () => {
    const { base, target, classic, checked } = samplePatches();
    const other = base.slice();
    other[1000] ^= 1;
    const short = base.subarray(0, 5000);
    const cases = [
      ["checked, a base of another length", checked, short],
      ["checked, another base of the same length", checked, other],
      ["classic, a base too short", classic, short],
      ["checked, an empty base", checked, new Uint8Array(0)],
    ];
    for (const [what, patch, wrong] of cases) {
      put("patch.pt", patch);
      put("wrong", wrong);
      const words = refusal(run("patchapply", "wrong", "patch.pt", "out"));
      // What follows the colon after the CRC-32s is command-line advice.
      const expected = words.replace(/: --resume applies .*$/, "");
      const { stream, state } = recordingStream();
      await assert.rejects(
        applyPatch(named("wrong", wrong), named("patch.pt", patch), { output: stream }),
        (error) => {
          assert.ok(error instanceof PatchError, `${what}: ${error}`);
          assert.equal(error.code, codes.PT_E_NOT_BASE, what);
          assert.equal(error.message, expected, what);
          return true;
        },
        what,
      );
      assert.equal(state.chunks.length, 0, `${what}: bytes were written`);
      assert.ok(state.aborted || !state.closed, what);
    }
    // The classic patch takes the other base: it cannot tell.
    const result = await applyPatch(named("wrong", other), named("patch.pt", classic));
    const expectedResult = target.slice();
    expectedResult[1000] ^= 1;
    same(await bytesOf(result.blob), expectedResult, "the other base");
  });

  test("expectCrc: a classic patch's result must have it, a checked patch must agree", async () => {
    const { base, classic, checked } = samplePatches();
    put("patch.pt", classic);
    const words = refusal(run("patchapply", "--expect-crc", "12345678", "base", "patch.pt", "out"));
    const { stream, state } = recordingStream();
    await assert.rejects(
      applyPatch(named("base", base), named("patch.pt", classic), { output: stream, expectCrc: 0x12345678 }),
      (error) => error.code === codes.PT_E_EXPECTED_CRC && error.message === words,
    );
    assert.ok(state.aborted && !state.closed);
    await assert.rejects(
      applyPatch(named("base", base), named("patch.pt", checked), { expectCrc: 0x12345678 }),
      (error) => error.code === codes.PT_E_EXPECTED_CRC && /disagrees with patch 'patch.pt'/.test(error.message),
    );
    const { crc32 } = await applyPatch(named("base", base), named("patch.pt", classic));
    const again = await applyPatch(named("base", base), named("patch.pt", checked), { expectCrc: crc32 });
    assert.equal(again.crc32, crc32);
  });

  test("an AbortSignal stops the run and aborts the output", async () => {
    const { target, base } = largeShapes()[0];
    put("target", target);
    put("base", base);
    run("patchmake", "target", "base", "patch");
    const controller = new AbortController();
    const { stream, state } = recordingStream();
    await assert.rejects(
      applyPatch(named("base", base), named("patch", get("patch")), {
        output: stream,
        signal: controller.signal,
        onProgress: (done) => {
          if (done > 0) controller.abort();
        },
      }),
      (error) => error.name === "AbortError",
    );
    assert.ok(state.aborted && !state.closed);
    assert.ok(state.bytes().length < target.length);
  });
});

test("the core's memory is a few MiB and cannot grow, whatever the files", async () => {
  const module = await WebAssembly.compile(readFileSync(join(site, "patchtools.wasm")));
  const stub = () => 0;
  const { exports } = new WebAssembly.Instance(module, {
    env: { read_base: stub, write_result: stub, write_patch: stub },
    wasi_snapshot_preview1: { fd_close: stub, fd_seek: stub, fd_write: stub },
  });
  assert.ok(exports.memory.buffer.byteLength <= 8 << 20, `${exports.memory.buffer.byteLength} bytes`);
  assert.throws(() => exports.memory.grow(1), RangeError);
});

describe("failures of the platform's reads and writes", () => {
  // A base whose reads fail past `at`, as a File changed on disk does.
  function failingBlob(name, bytes, at) {
    const blob = named(name, bytes);
    const slice = blob.slice.bind(blob);
    blob.slice = (start, end) => {
      if (end > at) return { arrayBuffer: () => Promise.reject(new Error("the file changed")) };
      return slice(start, end);
    };
    return blob;
  }

  test("a base that cannot be read, a result that cannot be written", async () => {
    const { base, classic, checked } = samplePatches();
    for (const [what, patch] of [["classic", classic], ["checked", checked]]) {
      await assert.rejects(
        applyPatch(failingBlob("base", base, 100000), named("patch.pt", patch)),
        (error) =>
          error instanceof PatchError &&
          error.code === codes.PT_E_SYSTEM &&
          error.message === "cannot read 'base': the file changed",
        what,
      );
      const output = new WritableStream({
        write: () => Promise.reject(new Error("No space left on device")),
      });
      await assert.rejects(
        applyPatch(named("base", base), named("patch.pt", patch), { output }),
        (error) =>
          error instanceof PatchError &&
          error.code === codes.PT_E_SYSTEM &&
          error.message === "cannot write the result: No space left on device",
        what,
      );
    }
    await assert.rejects(
      makePatch(named("target", base), failingBlob("old", base, 100000)),
      (error) => error.code === codes.PT_E_SYSTEM && error.message === "cannot read 'old': the file changed",
    );
  });
});

describe("inspectPatch says what patchlist --summary says", () => {
  test("both forms, sound", async () => {
    const { classic, checked } = samplePatches();
    for (const [name, bytes] of [["classic", classic], ["checked", checked]]) {
      const listed = spawnSync(join(build, "patchlist"), ["--json", name], { cwd: dir });
      const json = JSON.parse(listed.stdout.toString());
      const summary = await inspectPatch(named(name, bytes));
      assert.equal(summary.form, json.form);
      assert.equal(summary.targetLength, json.target_length);
      assert.equal(summary.records, json.records);
      assert.equal(summary.bytesReplaced, json.bytes_replaced);
      assert.equal(summary.sound, json.sound);
      assert.equal(summary.fault, null);
      if (json.form === "checked") {
        assert.equal(summary.baseLength, json.base_length);
        assert.equal(summary.baseCrc32, Number.parseInt(json.base_crc32, 16));
        assert.equal(summary.targetCrc32, Number.parseInt(json.target_crc32, 16));
      }
    }
  });
});
