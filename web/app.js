// The page: three tasks on the module's applyPatch, makePatch and
// inspectPatch. Every judgement about a patch or a base is the module's;
// the page only asks it, shows what it says and saves what it makes.
import { applyPatch, makePatch, inspectPatch, PatchError } from "./patchtools.js";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// ?save=download saves through a download even where the browser has a save
// picker (a headless browser has the function but no one to answer it).
const savePicker = typeof window.showSaveFilePicker === "function" && params.get("save") !== "download";

// ---------------------------------------------------------------------------
// Words and numbers

// The module's refusals (PatchError's codeName) that the verdict names.
const WRONG_BASE = new Set(["PT_E_NOT_BASE"]);
const DAMAGED = new Set(["PT_E_DAMAGED"]);

function codeName(error) {
  return error instanceof PatchError ? error.codeName : "";
}

function isAbort(error) {
  return error != null && error.name === "AbortError";
}

function message(error) {
  return error != null && error.message ? error.message : String(error);
}

function hex8(crc) {
  return crc == null ? "" : (crc >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

function count(n) {
  return BigInt(n).toLocaleString("en-US");
}

function size(n) {
  const value = Number(n);
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let unit = 0;
  let scaled = value;
  while (scaled >= 1024 && unit < units.length - 1) {
    scaled /= 1024;
    unit++;
  }
  return unit === 0 ? `${count(n)} bytes` : `${scaled.toFixed(scaled < 10 ? 2 : 1)} ${units[unit]}`;
}

function sizeExact(n) {
  return Number(n) < 1024 ? size(n) : `${size(n)} (${count(n)} bytes)`;
}

function el(tag, text, attrs = {}) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

// A verdict or an outcome: a headline and lines under it.
function say(box, tone, kind, headline, ...lines) {
  box.replaceChildren(el("strong", headline), ...lines.filter(Boolean).map((l) => el("p", l)));
  box.dataset.tone = tone;
  box.dataset.kind = kind;
  box.hidden = false;
}

function hide(...boxes) {
  for (const box of boxes) {
    box.hidden = true;
    box.replaceChildren();
    delete box.dataset.kind;
  }
}

// What inspectPatch says, as a list of facts: the ones it gives.
const FACTS = [
  ["baseLength", "Base length", sizeExact],
  ["baseCrc32", "Base CRC-32", hex8],
  ["targetLength", "Target length", sizeExact],
  ["targetCrc32", "Target CRC-32", hex8],
  ["records", "Records", count],
  ["bytesReplaced", "Bytes changed", sizeExact],
  ["form", "Form", String],
];

function showFacts(list, info, extra = []) {
  const rows = [];
  for (const [name, label, format] of FACTS) {
    if (info[name] != null) rows.push([label, format(info[name])]);
  }
  rows.push(...extra);
  list.replaceChildren(...rows.flatMap(([label, value]) => [el("dt", label), el("dd", value)]));
  list.hidden = rows.length === 0;
}

const isChecked = (info) => info.form === "checked";

// ---------------------------------------------------------------------------
// Progress: a bar, the bytes done and the rate.

// `label` is a word, or a function of the module's (done, total) giving
// [word, done, total] of the part under way: the module counts a checked
// patch's two passes (the base identified, then patched; both files summed,
// then compared) as one run of twice the length.
function progress(box, bar, text, label) {
  const start = performance.now();
  let last = 0;
  const part = typeof label === "function" ? label : (done, total) => [label, done, total];
  box.hidden = false;
  bar.value = 0;
  text.textContent = part(0, 1)[0];
  return (done, total) => {
    const now = performance.now();
    done = Number(done);
    total = Number(total);
    if (now - last < 100 && done < total) return;
    last = now;
    bar.max = total || 1;
    bar.value = Math.min(done, bar.max);
    const seconds = (now - start) / 1000;
    const rate = seconds > 0.2 ? ` · ${size(done / seconds)}/s` : "";
    const [word, partDone, partTotal] = part(done, total);
    text.textContent = `${word}: ${size(partDone)} of ${size(partTotal)}${rate}`;
  };
}

// The module's two passes, each named.
const twoPasses = (first, second) => (done, total) =>
  done < total / 2 ? [first, done, total / 2] : [second, done - total / 2, total / 2];

// ---------------------------------------------------------------------------
// Saving: through the browser's save picker where it has one, otherwise as a
// download of a Blob that the result's pieces are gathered into. Either way
// nothing is kept unless the run succeeds.

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = el("a", undefined, { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  // The download reads the Blob after the click returns.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Where the browser has a private file system for the site (the origin
// private file system: Chromium, Firefox, Safari), a result to download is
// written there first and downloaded from that file: a Blob of that size
// would have to be held by the browser, which refuses large ones.
const STAGING = "results";

async function stagingFolder() {
  if (!navigator.storage || typeof navigator.storage.getDirectory !== "function") return null;
  try {
    const root = await navigator.storage.getDirectory();
    return await root.getDirectoryHandle(STAGING, { create: true });
  } catch {
    return null;
  }
}

// Results staged an hour ago or more were downloaded long since (a name
// starts with its time); a younger one may still be downloading.
async function clearStaging() {
  const folder = await stagingFolder();
  if (!folder) return;
  const names = [];
  for await (const name of folder.keys()) names.push(name);
  for (const name of names) {
    if (!(Date.now() - parseInt(name, 10) < 3600_000)) await folder.removeEntry(name).catch(() => {});
  }
}

async function stagedWriter(name) {
  const folder = await stagingFolder();
  if (!folder) return null;
  const entry = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  let writable;
  try {
    const handle = await folder.getFileHandle(entry, { create: true });
    if (typeof handle.createWritable !== "function") throw new Error("no createWritable");
    writable = await handle.createWritable();
    const writer = writable.getWriter();
    return {
      write: (chunk) => writer.write(chunk),
      async close() {
        await writer.close();
        download(await handle.getFile(), name);
      },
      async abort(reason) {
        await writer.abort(reason).catch(() => {});
        await folder.removeEntry(entry).catch(() => {});
      },
    };
  } catch {
    if (writable) await writable.abort().catch(() => {});
    await folder.removeEntry(entry).catch(() => {});
    return null;
  }
}

// Pieces gathered into Blobs of a few MiB, where there is no private file
// system: the browser keeps Blobs out of the page's memory.
function blobWriter(name) {
  const parts = [];
  const buffer = new Uint8Array(4 << 20);
  let used = 0;
  const flush = () => {
    if (used) parts.push(new Blob([buffer.subarray(0, used)]));
    used = 0;
  };
  return {
    write(chunk) {
      let bytes = new Uint8Array(chunk.buffer || chunk, chunk.byteOffset || 0, chunk.byteLength);
      while (bytes.length) {
        const n = Math.min(bytes.length, buffer.length - used);
        buffer.set(bytes.subarray(0, n), used);
        used += n;
        bytes = bytes.subarray(n);
        if (used === buffer.length) flush();
      }
    },
    close() {
      flush();
      download(new Blob(parts, { type: "application/octet-stream" }), name);
    },
    abort() {
      parts.length = 0;
    },
  };
}

// A sink for the module: { stream, finish(), discard() }. Opened before the
// work starts, while the click that asked for it still lets the page open a
// picker.
async function openOutput(name) {
  let inner;
  if (savePicker) {
    const handle = await window.showSaveFilePicker({ suggestedName: name });
    const writable = await handle.createWritable();
    const writer = writable.getWriter();
    // A piece written to a stream is the stream's: passed on as it is.
    inner = { write: (chunk) => writer.write(chunk), close: () => writer.close(), abort: (r) => writer.abort(r) };
  } else {
    inner = (await stagedWriter(name)) || blobWriter(name);
  }
  let settled = false;
  const stream = new WritableStream({
    write: (chunk) => inner.write(chunk),
    close: async () => {
      settled = true;
      await inner.close();
    },
    abort: async (reason) => {
      settled = true;
      await inner.abort(reason);
    },
  });
  return {
    stream,
    async finish() {
      if (settled) return;
      settled = true;
      if (stream.locked) await inner.close();
      else await stream.close();
    },
    async discard(reason) {
      if (settled) return;
      settled = true;
      try {
        if (stream.locked) await inner.abort(reason);
        else await stream.abort(reason);
      } catch {
        // Already failed: nothing of it is kept either way.
      }
    },
  };
}

// ---------------------------------------------------------------------------
// Picking files: the input, or a file dropped on its box.

const picked = {};

function filePicker(id, onChange) {
  const input = $(id);
  const label = input.closest("label");
  const shown = $(`${id}-picked`);
  const initial = shown.textContent;
  const set = (file, where) => {
    picked[id] = file || null;
    shown.textContent = file ? `${file.name} · ${sizeExact(file.size)}${where ? ` · ${where}` : ""}` : initial;
    onChange(file);
  };
  input.addEventListener("change", () => set(input.files[0]));
  label.addEventListener("dragover", (e) => {
    e.preventDefault();
    label.classList.add("over");
  });
  label.addEventListener("dragleave", () => label.classList.remove("over"));
  label.addEventListener("drop", (e) => {
    e.preventDefault();
    label.classList.remove("over");
    const files = e.dataTransfer && e.dataTransfer.files;
    if (!files || !files.length) return;
    try {
      input.files = files;
    } catch {
      // Some browsers keep a file input's list read-only: the file is held here.
    }
    set(files[0]);
  });
  return set;
}

// A file dropped anywhere else would make the browser leave the page for it.
for (const type of ["dragover", "drop"]) {
  window.addEventListener(type, (e) => {
    if (!e.target.closest || !e.target.closest(".drop")) e.preventDefault();
  });
}

// ---------------------------------------------------------------------------
// Tabs

const tabs = [...document.querySelectorAll('[role="tab"]')];

function select(tab, focus) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute("aria-selected", String(on));
    t.tabIndex = on ? 0 : -1;
    $(t.getAttribute("aria-controls")).hidden = !on;
  }
  if (focus) tab.focus();
}

for (const tab of tabs) {
  tab.addEventListener("click", () => select(tab, false));
  tab.addEventListener("keydown", (e) => {
    const i = tabs.indexOf(tab);
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    select(tabs[(to + tabs.length) % tabs.length], true);
  });
}

// ---------------------------------------------------------------------------
// Apply

const apply = {
  verdict: $("apply-verdict"),
  facts: $("apply-facts"),
  run: $("apply-run"),
  cancel: $("apply-cancel"),
  name: $("apply-name"),
  expect: $("apply-expect"),
  expectField: $("apply-expect-field"),
  outcome: $("apply-outcome"),
  progress: [$("apply-progress"), $("apply-bar"), $("apply-progress-text")],
  info: null,
  judged: 0, // which pair of files the verdict is about
  controller: null,
  probe: null,
};

function applyFiles() {
  return [picked["apply-base"], picked["apply-patch"]];
}

// The verdict before anything is written: the module's checks before any
// write, and no more (for a checked patch they read the whole base).
async function judge() {
  const turn = ++apply.judged;
  if (apply.probe) apply.probe.abort();
  apply.probe = null;
  const [base, patch] = applyFiles();
  apply.run.disabled = true;
  apply.info = null;
  hide(apply.outcome);
  apply.progress[0].hidden = true;
  apply.expectField.hidden = true;
  if (base && !apply.name.dataset.edited) apply.name.value = base.name;
  if (!patch) {
    hide(apply.verdict);
    apply.facts.hidden = true;
    return;
  }
  let info;
  try {
    info = await inspectPatch(patch);
  } catch (e) {
    if (turn !== apply.judged) return;
    apply.facts.hidden = true;
    say(apply.verdict, "bad", "damaged", "This patch cannot be used.", message(e));
    return;
  }
  if (turn !== apply.judged) return;
  showFacts(apply.facts, info);
  if (!info.sound) {
    say(apply.verdict, "bad", "damaged", "The patch is damaged or cut short.", info.fault,
      "Nothing can be written with it: get the patch again.");
    return;
  }
  apply.info = info;
  if (!base) {
    say(apply.verdict, "busy", "waiting", "Now pick the file to update.");
    return;
  }
  say(apply.verdict, "busy", "checking", "Checking the file against the patch…");
  const stop = new AbortController();
  apply.probe = stop;
  const shown = progress(...apply.progress, "Checking the file");
  // Only the first of the module's two passes runs here.
  const onProgress = (done, total) => shown(done, total / 2);
  let verdict;
  try {
    const result = await applyPatch(base, patch, { check: true, signal: stop.signal, onProgress });
    verdict = result.alreadyTarget ? "already" : "right";
  } catch (e) {
    verdict = e;
  }
  if (turn !== apply.judged) return;
  apply.progress[0].hidden = true;
  if (verdict === "right" && !isChecked(info)) {
    apply.expectField.hidden = false;
    say(apply.verdict, "note", "classic", "A classic patch: the file cannot be checked beforehand.",
      "This form carries no CRC-32 of the file it was made from. The result's CRC-32 is shown at the end; " +
      "if you know the one it should have, give it below and a result without it is not saved.");
    apply.run.disabled = false;
  } else if (verdict === "right") {
    say(apply.verdict, "good", "right", "This is the right file for the patch.",
      `Its length and CRC-32 are those the patch was made from (${hex8(info.baseCrc32)}).`);
    apply.run.disabled = false;
  } else if (verdict === "already") {
    say(apply.verdict, "note", "already", "This file already is the patch's result: nothing to do.",
      "If it is the old version, the patch was made the wrong way round (new and old swapped).");
  } else if (WRONG_BASE.has(codeName(verdict))) {
    say(apply.verdict, "bad", "wrong", "This is not the file the patch was made from.", message(verdict),
      "Nothing is written. It may be another version, or a copy changed since.");
  } else if (DAMAGED.has(codeName(verdict))) {
    say(apply.verdict, "bad", "damaged", "The patch is damaged or cut short.", message(verdict),
      "Nothing can be written with it: get the patch again.");
  } else if (codeName(verdict) === "PT_E_SYSTEM") {
    say(apply.verdict, "bad", "error", "A file could not be read.", message(verdict),
      "Pick it again: it may have changed or been moved since it was picked.");
  } else {
    say(apply.verdict, "bad", "error", "The patch cannot be applied.", message(verdict));
  }
}

async function runApply() {
  const [base, patch] = applyFiles();
  // Null only when the button was enabled by other means than a verdict.
  const info = apply.info || {};
  const options = {};
  const expect = apply.expect.value.trim();
  if (!isChecked(info) && expect) {
    if (!/^[0-9a-fA-F]{8}$/.test(expect)) {
      say(apply.outcome, "bad", "error", "The expected CRC-32 is 8 hexadecimal digits, e.g. 1A2B3C4D.");
      apply.expect.focus();
      return;
    }
    options.expectCrc = parseInt(expect, 16) >>> 0;
  }
  const name = apply.name.value.trim() || base.name;
  let out;
  try {
    out = await openOutput(name);
  } catch (e) {
    if (!isAbort(e)) say(apply.outcome, "bad", "error", "The file could not be opened for saving.", message(e));
    return;
  }
  const turn = apply.judged;
  apply.controller = new AbortController();
  busy(apply, true);
  hide(apply.outcome);
  options.output = out.stream;
  options.signal = apply.controller.signal;
  options.onProgress = progress(...apply.progress,
    isChecked(info) ? twoPasses("Checking the file", "Writing the result") : "Writing the result");
  try {
    const result = await applyPatch(base, patch, options);
    await out.finish();
    const crc = hex8(result.crc32);
    const wanted = isChecked(info) ? hex8(info.targetCrc32) : expect.toUpperCase();
    const lines = [`Saved as ${name}${savePicker ? "" : " (in your downloads)"}.`];
    if (wanted) {
      lines.push(crc === wanted ? `It matches the CRC-32 ${isChecked(info) ? "the patch carries" : "you gave"}.`
        : `The patch's is ${wanted}.`);
    } else {
      lines.push("Compare it with the CRC-32 that the patch's publisher gives.");
    }
    say(apply.outcome, !wanted || crc === wanted ? "good" : "bad", "done", `Done. Result CRC-32 ${crc}`, ...lines);
    apply.outcome.dataset.crc = crc;
    apply.outcome.dataset.match = wanted ? String(crc === wanted) : "unknown";
  } catch (e) {
    await out.discard(e);
    if (isAbort(e)) say(apply.outcome, "note", "cancelled", "Cancelled: nothing was saved.");
    else say(apply.outcome, "bad", "refused", "Nothing was saved.", message(e));
  } finally {
    busy(apply, false);
    if (turn !== apply.judged) apply.run.disabled = true;
  }
}

function busy(task, on) {
  task.run.disabled = on;
  task.cancel.hidden = !on;
  for (const input of document.querySelectorAll(`#${task.run.closest("section").id} input`)) input.disabled = on;
  if (on) task.cancel.focus();
  else {
    task.controller = null;
    task.run.focus();
  }
}

filePicker("apply-base", judge);
const setApplyPatch = filePicker("apply-patch", judge);
apply.name.addEventListener("input", () => (apply.name.dataset.edited = "1"));
apply.run.addEventListener("click", runApply);
apply.cancel.addEventListener("click", () => apply.controller && apply.controller.abort());

// ?patch=URL: a patch published on this same site, preloaded.
async function preload() {
  const given = params.get("patch");
  if (!given) return;
  const shown = $("apply-patch-picked");
  let url;
  try {
    url = new URL(given, location.href);
  } catch {
    url = null;
  }
  if (!url || url.origin !== location.origin) {
    shown.textContent = `Not loaded: ${given} is not on this site. The page reads patches only from the site it came from.`;
    shown.dataset.refused = "1";
    return;
  }
  shown.textContent = `Loading ${url.pathname}…`;
  try {
    const response = await fetch(url, { credentials: "same-origin", redirect: "error" });
    if (!response.ok) throw new Error(`the site answered ${response.status} ${response.statusText}`);
    const blob = await response.blob();
    const name = decodeURIComponent(url.pathname.split("/").pop() || "patch");
    setApplyPatch(new File([blob], name), "from this site");
  } catch (e) {
    shown.textContent = `Not loaded: ${url.pathname}: ${message(e)}`;
  }
}

// ---------------------------------------------------------------------------
// Create

const create = {
  run: $("create-run"),
  cancel: $("create-cancel"),
  name: $("create-name"),
  checked: $("create-checked"),
  outcome: $("create-outcome"),
  progress: [$("create-progress"), $("create-bar"), $("create-progress-text")],
  controller: null,
};

function createFiles() {
  const [target, base] = [picked["create-target"], picked["create-base"]];
  if (target && !create.name.dataset.edited) create.name.value = `${target.name}.pat`;
  create.run.disabled = !(target && base);
  hide(create.outcome);
}

async function runCreate() {
  const [target, base] = [picked["create-target"], picked["create-base"]];
  const name = create.name.value.trim() || `${target.name}.pat`;
  let out;
  try {
    out = await openOutput(name);
  } catch (e) {
    if (!isAbort(e)) say(create.outcome, "bad", "error", "The file could not be opened for saving.", message(e));
    return;
  }
  create.controller = new AbortController();
  busy(create, true);
  hide(create.outcome);
  try {
    const patch = await makePatch(target, base, {
      checked: create.checked.checked,
      signal: create.controller.signal,
      onProgress: progress(...create.progress,
        create.checked.checked ? twoPasses("Summing both files", "Comparing") : "Comparing"),
    });
    const writer = out.stream.getWriter();
    for (let at = 0; at < patch.size; at += 4 << 20) {
      await writer.write(new Uint8Array(await patch.slice(at, at + (4 << 20)).arrayBuffer()));
    }
    writer.releaseLock();
    await out.finish();
    let records = "";
    try {
      const info = await inspectPatch(patch);
      const n = info.records;
      records = `, ${count(n)} record${Number(n) === 1 ? "" : "s"}`;
    } catch {
      // The patch was made by the module itself; its summary is a courtesy.
    }
    say(create.outcome, "good", "done", `Done: ${name}, ${sizeExact(patch.size)}${records}.`,
      `Saved${savePicker ? "" : " in your downloads"}. ${create.checked.checked
        ? "A checked patch: it refuses any file but the old version, before writing."
        : "A classic patch: give its users the new version's CRC-32 to compare."}`);
  } catch (e) {
    await out.discard(e);
    if (isAbort(e)) say(create.outcome, "note", "cancelled", "Cancelled: nothing was saved.");
    else say(create.outcome, "bad", "refused", "No patch was made.", message(e));
  } finally {
    busy(create, false);
  }
}

filePicker("create-target", createFiles);
filePicker("create-base", createFiles);
create.name.addEventListener("input", () => (create.name.dataset.edited = "1"));
create.checked.addEventListener("change", () => hide(create.outcome));
create.run.addEventListener("click", runCreate);
create.cancel.addEventListener("click", () => create.controller && create.controller.abort());

// ---------------------------------------------------------------------------
// Inspect

filePicker("inspect-patch", async (patch) => {
  const verdict = $("inspect-verdict");
  const facts = $("inspect-facts");
  if (!patch) {
    hide(verdict);
    facts.hidden = true;
    return;
  }
  say(verdict, "busy", "reading", "Reading the patch…");
  try {
    const info = await inspectPatch(patch);
    if (picked["inspect-patch"] !== patch) return;
    showFacts(facts, info, [["Patch size", sizeExact(patch.size)]]);
    if (!info.sound) say(verdict, "bad", "damaged", "The patch is damaged or cut short.", info.fault);
    else say(verdict, "good", "sound", isChecked(info) ? "A sound checked patch." : "A sound classic patch.",
      isChecked(info) ? "It refuses any base but the one it was made from, before writing."
        : "It carries no CRC-32s: a wrong base is not seen before writing.");
  } catch (e) {
    if (picked["inspect-patch"] !== patch) return;
    facts.hidden = true;
    say(verdict, "bad", "damaged", "This is not a patch that can be used.", message(e));
  }
});

$("not-started").hidden = true;
clearStaging();
document.documentElement.dataset.ready = "1";
preload();
