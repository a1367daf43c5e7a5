// The files generated from the native records (the page's wire types, the event schemas)
// are what the records print now: a record changed without regenerating fails here, with
// the command that regenerates.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}
const printed = JSON.parse(execFileSync(path.join(bin, "wire_types"), { encoding: "utf8", maxBuffer: 64 << 20 }));

// The first lines that differ, with a little context, as the developer reads them.
const firstDifference = (want, have) => {
  const a = want.split("\n");
  const b = have.split("\n");
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const from = Math.max(0, i - 3);
  const show = (lines, mark) => lines.slice(from, i + 3).map((l, k) => `${from + k === i ? mark : " "} ${l}`);
  return [`at line ${i + 1}:`, "the records print:", ...show(a, "+"), "the file holds:", ...show(b, "-")].join("\n");
};

const regenerate = "run `bash scripts/gen_wire.sh`";

test("the generated files are what the native records print now", () => {
  assert.ok(Object.keys(printed).length > 20, "wire_types printed the page's types and the event schemas");
  for (const [file, text] of Object.entries(printed)) {
    const at = path.join(repo, file);
    const held = fs.existsSync(at) ? fs.readFileSync(at, "utf8") : "";
    if (text !== held) assert.fail(`${file} is out of date: ${regenerate}\n${firstDifference(text, held)}`);
  }
});

test("no generated schema is left over from a record that is gone", () => {
  const dir = path.join("tests", "node", "schemas");
  const held = fs
    .readdirSync(path.join(repo, dir), { recursive: true })
    .filter((f) => f.endsWith(".json"))
    .map((f) => path.join(dir, f));
  const stale = held.filter((f) => !(f in printed));
  assert.deepEqual(stale, [], `schemas the records no longer print: ${regenerate}`);
});
