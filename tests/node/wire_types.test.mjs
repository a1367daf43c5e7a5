// The page's generated wire types are what the native records print now: a record changed
// without regenerating fails here, with the command that regenerates.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const checkedIn = path.join(repo, "ui", "src", "bridge", "generated", "wire.ts");

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}

// The first lines that differ, with a little context, as the developer reads them.
const firstDifference = (want, have) => {
  const a = want.split("\n");
  const b = have.split("\n");
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const from = Math.max(0, i - 3);
  const show = (lines, mark) => lines.slice(from, i + 3).map((l, k) => `${from + k === i ? mark : " "} ${l}`);
  return [`at line ${i + 1}:`, "records print:", ...show(a, "+"), "the file holds:", ...show(b, "-")].join("\n");
};

test("the page's wire types are generated from the native records as they are now", () => {
  const printed = execFileSync(path.join(bin, "wire_types"), { encoding: "utf8" });
  const held = fs.readFileSync(checkedIn, "utf8");
  if (printed !== held) {
    assert.fail(
      `ui/src/bridge/generated/wire.ts is out of date: run \`bash scripts/gen_wire.sh\`\n${firstDifference(printed, held)}`,
    );
  }
});
