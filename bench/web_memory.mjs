// node web_memory.mjs SITE WORK module|whole: one apply of W1's checked
// patch (WORK/w1c.pat) to WORK/base into WORK/module_out, for its peak
// RSS: "module" through patchtools.js with file-backed Blobs and a file
// stream; "whole" the least that a patcher holding whole files in memory
// holds: the base read whole and a result buffer of the target's length
// (the records are not applied: that floor is already the point).
import * as fs from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [site, work] = process.argv.slice(2, 4).map((path) => resolve(path));
const mode = process.argv[4];
const open = async (name) =>
  typeof fs.openAsBlob === "function"
    ? fs.openAsBlob(join(work, name))
    : new Blob([fs.readFileSync(join(work, name))]);
const base = await open("base");
const patch = await open("w1c.pat");
const out = join(work, "module_out");
if (mode === "module") {
  const { applyPatch } = await import(pathToFileURL(join(site, "patchtools.js")));
  const fd = fs.openSync(out, "w");
  const output = new WritableStream({
    write: (chunk) => {
      fs.writeSync(fd, chunk);
    },
    close: () => fs.closeSync(fd),
  });
  await applyPatch(base, patch, { output });
} else {
  const whole = new Uint8Array(await base.arrayBuffer());
  const result = new Uint8Array(whole.length);
  result.set(whole);
  fs.writeFileSync(out, result);
}
fs.rmSync(out);
