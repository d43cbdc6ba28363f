// node web_bench.mjs SITE WORK: times patchtools.js once on W1's files in
// WORK (base, target, w1.pat, w1c.pat): applying the classic and the
// checked patch into an output file, and making both; prints one JSON
// object of seconds. The files are Blobs backed by the files where Node
// has fs.openAsBlob, else read into memory first (outside the timing).
import * as fs from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [site, work] = process.argv.slice(2).map((path) => resolve(path));
const { applyPatch, makePatch } = await import(pathToFileURL(join(site, "patchtools.js")));
const backed = typeof fs.openAsBlob === "function";
const open = async (name) =>
  backed ? fs.openAsBlob(join(work, name)) : new Blob([fs.readFileSync(join(work, name))]);
const base = await open("base");
const target = await open("target");
const patches = { classic: await open("w1.pat"), checked: await open("w1c.pat") };

// A WritableStream into a new file, as the programs' OUTPUT.
function fileStream(path) {
  const fd = fs.openSync(path, "w");
  return new WritableStream({
    write: (chunk) => {
      fs.writeSync(fd, chunk);
    },
    close: () => fs.closeSync(fd),
    abort: () => fs.closeSync(fd),
  });
}

async function timed(run) {
  const start = performance.now();
  await run();
  return (performance.now() - start) / 1000;
}

// The floor: the files read through Blob.slice, 4 MiB at a time (as the
// module reads them), and
// nothing done with the bytes.
async function readAll(...blobs) {
  for (const blob of blobs) {
    for (let at = 0; at < blob.size; at += 4 << 20) await blob.slice(at, at + (4 << 20)).arrayBuffer();
  }
}

// Once on a small pair first, outside the timing: the engine compiles the
// core's hot code in the background after its first calls.
async function warmUp() {
  const small = await base.slice(0, 8 << 20).arrayBuffer();
  const changed = new Uint8Array(small.slice(0));
  changed[12345] ^= 1;
  const patch = await makePatch(new Blob([changed]), new Blob([small]), { checked: true });
  await applyPatch(new Blob([small]), patch);
}
await warmUp();

const seconds = { file_backed: backed };
seconds["read base"] = await timed(() => readAll(base));
seconds["read target and base"] = await timed(() => readAll(target, base));
for (const form of ["classic", "checked"]) {
  const out = join(work, "module_out");
  seconds[`apply ${form}`] = await timed(() =>
    applyPatch(base, patches[form], { output: fileStream(out) }),
  );
  fs.rmSync(out);
  let made = null;
  seconds[`make ${form}`] = await timed(async () => {
    made = await makePatch(target, base, { checked: form === "checked" });
  });
  const expected = fs.readFileSync(join(work, form === "checked" ? "w1c.pat" : "w1.pat"));
  if (!Buffer.from(await made.arrayBuffer()).equals(expected)) {
    throw new Error(`makePatch (${form}) differs from patchmake's patch`);
  }
}
console.log(JSON.stringify(seconds));
