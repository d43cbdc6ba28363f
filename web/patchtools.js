// patchtools.js: applying, making and inspecting patches in a browser or
// under Node, on the library's core compiled to WebAssembly
// (patchtools.wasm, beside this file). Files are read a piece at a time
// (Blob.slice), so memory stays the same whatever their size; the
// module's own memory is a few MiB, fixed.
//
//   import { applyPatch, makePatch, inspectPatch, PatchError } from "./patchtools.js";
//   const { blob, crc32, alreadyTarget } = await applyPatch(baseFile, patchFile);
//
// docs/web.md describes the calls and what is checked before any write.

// The library's codes (include/patchtools.h) that the calls give.
export const codes = Object.freeze({
  PT_E_READ: -40,
  PT_E_WRITE: -41,
  PT_E_INPUT_LENGTH: -50,
  PT_E_SYSTEM: -60,
  PT_E_NOT_BASE: -61,
  PT_E_EXPECTED_CRC: -62,
  PT_E_DAMAGED: -63,
  PT_E_CHANGED: -64,
});

const codeNames = new Map(Object.entries(codes).map(([k, v]) => [v, k]));

// A refusal or failure: `code` is the library's PT_E_* number, `codeName`
// its name, `message` the words patchapply (or patchmake) says.
export class PatchError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = "PatchError";
    this.code = code;
    this.codeName = codeNames.get(code) ?? String(code);
  }
}

// Pieces in which files are read, and the largest patch kept whole in
// memory between the check and the application.
const PIECE = 1 << 20;
const KEPT_PATCH_LIMIT = 16 << 20;

const isNode =
  typeof process === "object" && process.versions != null && process.versions.node != null;

let compiled = null;

function compileCore() {
  if (compiled === null) {
    const url = new URL("patchtools.wasm", import.meta.url);
    compiled = (async () => {
      if (isNode) {
        const { readFile } = await import("node:fs/promises");
        return WebAssembly.compile(await readFile(url));
      }
      const response = await fetch(url);
      if (!response.ok) throw new Error(`cannot load ${url}: ${response.status}`);
      return WebAssembly.compile(await response.arrayBuffer());
    })();
    compiled.catch(() => {
      compiled = null;
    });
  }
  return compiled;
}

const hex8 = (n) => (n >>> 0).toString(16).toUpperCase().padStart(8, "0");

// Each input's name in messages: a File's own, else its role.
const names = new WeakMap();

function nameOf(blob, fallback) {
  const name = typeof blob.name === "string" && blob.name !== "" ? blob.name : fallback;
  names.set(blob, name);
  return name;
}

async function bytesOf(blob, start, end) {
  try {
    return new Uint8Array(await blob.slice(start, end).arrayBuffer());
  } catch (error) {
    // A File changed or removed on disk since it was picked, say.
    throw new PatchError(
      codes.PT_E_SYSTEM,
      `cannot read '${names.get(blob) ?? "file"}': ${error.message}`,
      { cause: error },
    );
  }
}

function checkAborted(signal) {
  if (signal != null && signal.aborted) {
    throw signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
  }
}

// One instance of the core per call: its state is the call's alone. Its
// two asynchronous imports (the base's reads, the result's writes) unwind
// the core's stack through asyncify, wait, and rewind it.
class Core {
  static async create() {
    const core = new Core();
    // Asynchronous instantiation: browsers may refuse the synchronous one
    // on the main thread.
    const instance = await WebAssembly.instantiate(await compileCore(), core.imports());
    core.start(instance.exports);
    return core;
  }

  constructor() {
    this.pending = null;
    this.rewinding = false;
    this.result = 0;
    this.failure = null;
    this.onRead = null;
    this.onWrite = null;
    this.onPatch = null;
  }

  // The body of an asynchronous import: the first time, starts the work
  // and unwinds the core; when the core is rewound into the same call,
  // gives the work's result.
  suspend(start) {
    if (this.rewinding) {
      this.x.asyncify_stop_rewind();
      this.rewinding = false;
      return this.result;
    }
    this.pending = start();
    this.x.asyncify_data();
    this.x.asyncify_start_unwind(this.data);
    return 0;
  }

  imports() {
    const suspend = (start) => this.suspend(start);
    return {
      env: {
        read_base: (offset, buf, n, got) => suspend(() => this.onRead(offset, buf, n, got)),
        write_result: (offset, bytes, n) => suspend(() => this.onWrite(offset, bytes, n)),
        write_patch: (bytes, n) => {
          try {
            this.onPatch(this.view(bytes, n).slice());
            return 0;
          } catch (error) {
            this.failure ??= error;
            return 1;
          }
        },
      },
      // Reached only by the C++ run time's abort paths, never taken.
      wasi_snapshot_preview1: { fd_close: () => 8, fd_seek: () => 8, fd_write: () => 8 },
    };
  }

  start(exports) {
    this.x = exports;
    this.x._initialize();
    this.data = this.x.asyncify_data();
    this.staging = [this.x.staging(0), this.x.staging(1)];
  }

  view(pointer, n) {
    return new Uint8Array(this.x.memory.buffer, pointer, n);
  }

  // Copies bytes into staging buffer `which`.
  stage(which, bytes) {
    this.view(this.staging[which], bytes.length).set(bytes);
    return bytes.length;
  }

  setPatchName(name) {
    this.x.set_patch_name(this.stage(1, new TextEncoder().encode(name).subarray(0, PIECE)));
  }

  message() {
    const bytes = this.view(this.x.message_bytes(), this.x.message_length());
    return new TextDecoder().decode(bytes);
  }

  // Calls an export that may suspend in its imports, as often as it takes.
  async run(name, ...args) {
    let status = this.x[name](...args);
    while (this.pending !== null) {
      this.x.asyncify_stop_unwind();
      const pending = this.pending;
      this.pending = null;
      try {
        this.result = await pending;
      } catch (error) {
        this.failure ??= error;
        this.result = 1;
      }
      this.rewinding = true;
      this.x.asyncify_start_rewind(this.data);
      status = this.x[name](...args);
    }
    return status;
  }

  crc32(crc, bytes) {
    for (let at = 0; at < bytes.length; at += PIECE) {
      const piece = bytes.subarray(at, at + PIECE);
      crc = this.x.crc32(crc, 0, this.stage(0, piece));
    }
    return crc >>> 0;
  }
}

// A Blob read front to back in blocks of 4 MiB (a browser's Blob read
// has a cost of its own per call: 4 MiB reads go half again as fast as
// 1 MiB ones in Chromium), the next block being read while the caller
// works on the one before. Hands out any range, a view into the block
// where it lies in one.
const BLOCK = 4 << 20;

class Reader {
  constructor(blob) {
    this.blob = blob;
    this.current = null;
    this.ahead = null;
  }

  fetch(start) {
    const bytes = bytesOf(this.blob, start, start + BLOCK);
    // A read ahead that is never asked for must not count as a failure.
    bytes.catch(() => {});
    return { start, bytes };
  }

  // Makes the current block the one that holds `at`.
  async reach(at) {
    const current = this.current;
    if (current !== null && at >= current.start && at < current.start + current.bytes.length) {
      return current;
    }
    const next = this.ahead !== null && this.ahead.start === at ? this.ahead : this.fetch(at);
    this.ahead = null;
    this.current = null;
    const bytes = await next.bytes;
    if (bytes.length === 0) {
      throw new PatchError(codes.PT_E_CHANGED, `'${names.get(this.blob) ?? "file"}' ended early`);
    }
    this.current = { start: at, bytes };
    const following = at + bytes.length;
    if (following < this.blob.size) this.ahead = this.fetch(following);
    return this.current;
  }

  async read(offset, n) {
    const end = Math.min(offset + n, this.blob.size);
    const pieces = [];
    for (let at = offset; at < end; ) {
      const block = await this.reach(at);
      const stop = Math.min(end, block.start + block.bytes.length);
      pieces.push(block.bytes.subarray(at - block.start, stop - block.start));
      at = stop;
    }
    if (pieces.length === 1) return pieces[0];
    const bytes = new Uint8Array(Math.max(0, end - offset));
    let at = 0;
    for (const piece of pieces) {
      bytes.set(piece, at);
      at += piece.length;
    }
    return bytes;
  }
}

// A patch's bytes, kept whole while small, read from the Blob otherwise.
class PatchSource {
  constructor(blob) {
    this.blob = blob;
    this.kept = null;
  }

  async keep() {
    if (this.blob.size <= KEPT_PATCH_LIMIT) this.kept = await bytesOf(this.blob, 0, this.blob.size);
  }

  async bytes(start, end) {
    end = Math.min(end, this.blob.size);
    if (this.kept !== null) return this.kept.subarray(start, end);
    return bytesOf(this.blob, start, end);
  }
}

// The CRC-32 of a whole Blob, read in pieces; progress as it goes.
async function crcOfBlob(core, blob, signal, progress) {
  let crc = 0;
  const reader = new Reader(blob);
  for (let at = 0; at < blob.size; at += PIECE) {
    checkAborted(signal);
    const piece = await reader.read(at, PIECE);
    crc = core.crc32(crc, piece);
    progress(at + piece.length);
  }
  return crc;
}

// patchapply's check of the whole patch, before the base is looked at:
// the facts it gives, or a PatchError with its words.
async function checkPatch(core, source, patchName, signal) {
  core.setPatchName(patchName);
  const length = source.blob.size;
  const head = await source.bytes(0, 48);
  core.stage(0, head);
  if (length >= 24) {
    core.view(core.staging[0] + 64, 24).set(await source.bytes(length - 24, length));
  }
  const form = core.x.check_start(head.length, length);
  const facts = { sound: false, checked: form === 2, message: "" };
  if (form !== 0) {
    const start = form === 2 ? 40 : 0;
    const end = form === 2 ? length - 24 : length;
    for (let at = start; at < end; at += PIECE) {
      checkAborted(signal);
      const piece = await source.bytes(at, Math.min(end, at + PIECE));
      // A classic patch's check stops at its first fault; a checked
      // patch's part is summed to its end for the trailer.
      if (core.x.check_feed(core.stage(0, piece)) === 0 && form === 1) break;
    }
    facts.sound = core.x.check_finish() === 1;
    facts.targetLength = core.x.check_fact(1);
    facts.baseNeeded = core.x.check_fact(2);
    facts.records = core.x.check_fact(3);
    facts.bytesReplaced = core.x.check_fact(4);
    if (facts.checked) {
      facts.baseLength = core.x.check_fact(5);
      facts.baseCrc = core.x.check_fact(6) >>> 0;
      facts.targetCrc = core.x.check_fact(7) >>> 0;
    }
  }
  if (!facts.sound) facts.message = core.message();
  if (form === 0 && core.x.peek(head.length) === 0) {
    // Refused by its envelope: what the header says, where it is sound.
    facts.checked = core.x.info_field(0) === 1;
    facts.targetLength = core.x.info_field(1);
    if (facts.checked) {
      facts.baseLength = core.x.info_field(3);
      facts.baseCrc = core.x.info_field(4) >>> 0;
      facts.targetCrc = core.x.info_field(5) >>> 0;
    }
  }
  return facts;
}

// Where the result goes: `write` takes bytes that are valid only during
// the call (a view into the core's memory) and copies them; into a stream
// they go in chunks of 2 MiB, as each write into a file picked in a
// browser is a call of its own to the browser (larger chunks gain little
// more there, and cost Node's file writes).
const CHUNK = 2 << 20;

function outputSink(output) {
  let chunk = new Uint8Array(CHUNK);
  let fill = 0;
  // Copies bytes into the chunk; `full` takes each chunk that fills up.
  const gather = async (bytes, full) => {
    for (let at = 0; at < bytes.length; ) {
      const n = Math.min(CHUNK - fill, bytes.length - at);
      chunk.set(bytes.subarray(at, at + n), fill);
      fill += n;
      at += n;
      if (fill === CHUNK) {
        const done = chunk;
        chunk = new Uint8Array(CHUNK);
        fill = 0;
        await full(done);
      }
    }
  };
  const rest = () => chunk.slice(0, fill);
  if (output == null) {
    const parts = [];
    const keep = async (bytes) => {
      parts.push(bytes);
    };
    return {
      write: (bytes) => gather(bytes, keep),
      close: async () => new Blob([...parts, rest()]),
      abort: async () => {},
    };
  }
  const writer = output.getWriter();
  const failed = (error) => {
    throw new PatchError(codes.PT_E_SYSTEM, `cannot write the result: ${error.message}`, {
      cause: error,
    });
  };
  const put = (bytes) => writer.write(bytes).catch(failed);
  return {
    write: (bytes) => gather(bytes, put),
    close: async () => {
      if (fill > 0) await put(rest());
      await writer.close().catch(failed);
      return null;
    },
    abort: async (reason) => {
      await writer.abort(reason).catch(() => {});
    },
  };
}

// Applies `patch` to `base` (Blobs; a File is one). Returns
// { blob, crc32, alreadyTarget }, or with options.output (a
// FileSystemWritableFileStream or any WritableStream: closed once the
// result is complete, aborted on a failure) { crc32, alreadyTarget }.
// options.onProgress(done, total), options.signal, options.expectCrc,
// options.check (the checks before any write, and no more).
export async function applyPatch(base, patch, options = {}) {
  const { output = null, onProgress = null, signal = null } = options;
  const expectCrc = options.expectCrc == null ? null : options.expectCrc >>> 0;
  const baseName = nameOf(base, "base");
  const patchName = nameOf(patch, "patch");
  checkAborted(signal);
  const core = await Core.create();
  const source = new PatchSource(patch);
  await source.keep();
  const facts = await checkPatch(core, source, patchName, signal);
  if (!facts.sound) throw new PatchError(codes.PT_E_DAMAGED, facts.message);

  const total = facts.targetLength;
  // A checked patch's base is read twice (identified, then patched): the
  // progress runs over both.
  const passes = facts.checked ? 2 : 1;
  const progress = (pass, done) => {
    if (onProgress !== null) onProgress(pass * total + done, passes * total);
  };
  let alreadyTarget = false;
  let wanted = expectCrc;
  if (facts.checked) {
    if (expectCrc !== null && expectCrc !== facts.targetCrc) {
      throw new PatchError(
        codes.PT_E_EXPECTED_CRC,
        `the expected crc32 ${hex8(expectCrc)} disagrees with patch '${patchName}', ` +
          `whose target has crc32 ${hex8(facts.targetCrc)}`,
      );
    }
    wanted = facts.targetCrc;
    if (base.size !== facts.baseLength && base.size !== facts.targetLength) {
      throw new PatchError(
        codes.PT_E_NOT_BASE,
        `'${baseName}' is not the base of patch '${patchName}': it is ${base.size} bytes ` +
          `long, the patch is for a base of ${facts.baseLength} bytes (crc32 ` +
          `${hex8(facts.baseCrc)}) and makes a target of ${facts.targetLength} bytes`,
      );
    }
  }
  if (base.size < facts.baseNeeded) {
    throw new PatchError(
      codes.PT_E_NOT_BASE,
      `base '${baseName}' is shorter than the patch expects: ${base.size} bytes, ` +
        `the patch takes bytes up to ${facts.baseNeeded}`,
    );
  }
  if (facts.checked) {
    const scale = base.size > 0 ? total / base.size : 0;
    const crc = await crcOfBlob(core, base, signal, (done) => progress(0, done * scale));
    if (base.size === facts.baseLength && crc === facts.baseCrc) {
      // The base: applied below.
    } else if (base.size === facts.targetLength && crc === facts.targetCrc) {
      alreadyTarget = true;
    } else {
      throw new PatchError(
        codes.PT_E_NOT_BASE,
        `'${baseName}' is neither the base of patch '${patchName}' (${facts.baseLength} ` +
          `bytes, crc32 ${hex8(facts.baseCrc)}) nor its target (${facts.targetLength} ` +
          `bytes, crc32 ${hex8(facts.targetCrc)}): it has ${base.size} bytes, crc32 ` +
          `${hex8(crc)}. Another file, or one partly patched by an interrupted run`,
      );
    }
  }

  // options.check: the verdict alone, as patchapply --check gives it; no
  // result is made and nothing is written.
  if (options.check) return { crc32: alreadyTarget ? facts.targetCrc : null, alreadyTarget };

  if (alreadyTarget && output == null) {
    // The base's bytes are the result: no copy.
    if (onProgress !== null) onProgress(passes * total, passes * total);
    return { blob: base.slice(0, base.size), crc32: facts.targetCrc, alreadyTarget };
  }
  const sink = outputSink(output);
  let crc32;
  try {
    if (alreadyTarget) {
      const reader = new Reader(base);
      for (let at = 0; at < base.size; at += PIECE) {
        checkAborted(signal);
        const piece = await reader.read(at, PIECE);
        await sink.write(piece);
        progress(passes - 1, at + piece.length);
      }
      crc32 = facts.targetCrc;
    } else {
      crc32 = await applyRecords(core, base, source, sink, signal, (done) =>
        progress(passes - 1, done),
      );
    }
    if (wanted !== null && crc32 !== wanted) {
      throw new PatchError(
        codes.PT_E_EXPECTED_CRC,
        `the result's crc32 is ${hex8(crc32)}, not the expected ${hex8(wanted)}; ` +
          `the base (or the patch) is not the one the target was made from`,
      );
    }
  } catch (error) {
    await sink.abort(error);
    throw error;
  }
  const blob = await sink.close();
  return output == null ? { blob, crc32, alreadyTarget } : { crc32, alreadyTarget };
}

// The application pass: the patch fed to the library's applier, which
// reads the base and writes the result through the imports.
async function applyRecords(core, base, source, sink, signal, progress) {
  const reader = new Reader(base);
  core.onRead = async (offset, buf, n, got) => {
    checkAborted(signal);
    const bytes = await reader.read(offset, n);
    core.view(buf, bytes.length).set(bytes);
    new DataView(core.x.memory.buffer).setUint32(got, bytes.length, true);
    return 0;
  };
  core.onWrite = async (offset, bytes, n) => {
    checkAborted(signal);
    await sink.write(core.view(bytes, n));
    progress(offset + n);
    return 0;
  };
  const fail = (status) => {
    if (core.failure !== null) throw core.failure;
    throw new PatchError(status, `cannot apply patch: ${coreWords(core, status)}`);
  };
  let status = core.x.apply_start(0);
  if (status !== 0) fail(status);
  const length = source.blob.size;
  for (let at = 0; at < length; at += PIECE) {
    const piece = await source.bytes(at, at + PIECE);
    status = await core.run("apply_feed", 0, core.stage(0, piece));
    if (status !== 0) fail(status);
  }
  status = await core.run("apply_finish");
  if (status !== 0) fail(status);
  return core.x.result_crc() >>> 0;
}

function coreWords(core, status) {
  const pointer = core.x.strerror(status);
  const memory = new Uint8Array(core.x.memory.buffer);
  let end = pointer;
  while (memory[end] !== 0) end++;
  return new TextDecoder().decode(memory.subarray(pointer, end));
}

// Makes the patch that turns `base` into `target` (Blobs): a Blob with the
// bytes patchmake writes; options.checked (default false, as patchmake:
// the page asks for a checked one), options.onProgress(done, total),
// options.signal. Both files are read once, side by side.
export async function makePatch(target, base, options = {}) {
  const { checked = false, onProgress = null, signal = null } = options;
  nameOf(target, "target");
  nameOf(base, "base");
  checkAborted(signal);
  const core = await Core.create();
  const parts = [];
  core.onPatch = (bytes) => parts.push(bytes);
  const total = target.size;
  const progress = (done) => {
    if (onProgress !== null) onProgress(done, total);
  };
  const fail = (status) => {
    if (core.failure !== null) throw core.failure;
    const code = status === codes.PT_E_INPUT_LENGTH ? codes.PT_E_CHANGED : status;
    throw new PatchError(code, `cannot make the patch: ${coreWords(core, status)}`);
  };
  // A checked patch as patchmake makes one into a file: the classic patch
  // (with the target's CRC-32) while the base is summed on the way, then
  // the envelope around it, since the whole patch is in memory anyway.
  // Without the checked form no CRC-32 is needed.
  let status = core.x.make_start(checked ? 0 : 4, total, 0, 0, 0);
  if (status !== 0) fail(status);
  const targetReader = new Reader(target);
  const baseReader = new Reader(base);
  let baseCrc = 0;
  let summed = 0;
  for (let at = 0; at < total; at += PIECE) {
    checkAborted(signal);
    const [t, b] = await Promise.all([
      targetReader.read(at, PIECE),
      at < base.size ? baseReader.read(at, PIECE) : new Uint8Array(0),
    ]);
    core.stage(0, t);
    core.stage(1, b);
    if (checked) baseCrc = core.x.crc32(baseCrc, 1, b.length);
    summed += b.length;
    status = core.x.make_feed(t.length, Math.min(b.length, t.length));
    if (status !== 0) fail(status);
    progress(at + t.length);
  }
  status = core.x.make_finish();
  if (status !== 0) fail(status);
  if (checked) {
    // The base beyond the pieces compared.
    while (summed < base.size) {
      checkAborted(signal);
      const piece = await baseReader.read(summed, PIECE);
      baseCrc = core.crc32(baseCrc, piece);
      summed += piece.length;
    }
    core.x.make_envelope(base.size, baseCrc >>> 0, total, core.x.result_crc());
    const header = core.view(core.staging[1], 40).slice();
    const trailer = core.view(core.staging[1] + 64, 24).slice();
    parts.unshift(header);
    parts.push(trailer);
  }
  return new Blob(parts, { type: "application/octet-stream" });
}

// What `patchlist --summary` says of a patch (a Blob): its form, the
// target's length (and for a checked patch the base's length and both
// CRC-32s), the records and the bytes they replace, and whether it is
// sound, with the first fault's words where it is not.
export async function inspectPatch(patch) {
  const core = await Core.create();
  const source = new PatchSource(patch);
  const facts = await checkPatch(core, source, nameOf(patch, "patch"), null);
  // Shorter than a classic header: nothing is known.
  const known = facts.checked || (facts.targetLength !== undefined && patch.size >= 8);
  const summary = {
    form: facts.checked ? "checked" : known ? "classic" : "unknown",
    targetLength: known ? facts.targetLength : null,
    records: facts.records ?? 0,
    bytesReplaced: facts.bytesReplaced ?? 0,
    sound: facts.sound,
    fault: facts.sound ? null : facts.message,
  };
  if (facts.checked) {
    Object.assign(summary, {
      baseLength: facts.baseLength,
      baseCrc32: facts.baseCrc,
      targetCrc32: facts.targetCrc,
    });
  }
  return summary;
}
