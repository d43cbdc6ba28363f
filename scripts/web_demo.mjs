// node web_demo.mjs SITE PROGRAMS: the site's module beside the programs in
// PROGRAMS on one pair of files: a checked patch of patchmake's applied by
// the module, and the module's own applied by patchapply, each giving the
// target byte for byte.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [site, programs] = process.argv.slice(2).map((path) => resolve(path));
const { applyPatch, makePatch } = await import(pathToFileURL(join(site, "patchtools.js")));
const work = mkdtempSync(join(tmpdir(), "web-demo-"));
try {
  const base = new Uint8Array(300000).map((_, i) => (i * 7919) % 251);
  const target = base.slice();
  for (const at of [0, 4096, 150000, 299999]) target[at] ^= 0xa5;
  const path = (name) => join(work, name);
  writeFileSync(path("base"), base);
  writeFileSync(path("target"), target);
  execFileSync(join(programs, "patchmake"), ["--checked", path("target"), path("base"), path("native.pt")]);
  const applied = await applyPatch(new Blob([base]), new Blob([readFileSync(path("native.pt"))]));
  const ours = Buffer.from(await applied.blob.arrayBuffer());
  if (!ours.equals(Buffer.from(target))) throw new Error("the module's result is not the target");
  const made = await makePatch(new Blob([target]), new Blob([base]), { checked: true });
  writeFileSync(path("module.pt"), Buffer.from(await made.arrayBuffer()));
  execFileSync(join(programs, "patchapply"), [path("base"), path("module.pt"), path("out")], { stdio: "ignore" });
  if (!readFileSync(path("out")).equals(Buffer.from(target))) throw new Error("patchapply's result is not the target");
  console.log(`the module and the programs agree: result crc32 ${applied.crc32.toString(16).toUpperCase().padStart(8, "0")}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
