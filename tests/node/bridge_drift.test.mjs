// The page and the native side cannot drift apart: the page's command table (generated, with
// the framework commands beside it) names exactly the commands the native table serves, and every golden event text (what the native
// writer sends) type-checks against the page's own event types, compiled with the page's
// own TypeScript.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const bridgeDir = path.join(repo, "ui", "src", "bridge");
const goldenDir = path.join(repo, "tests", "golden", "events");
const ts = createRequire(path.join(repo, "ui", "package.json"))("typescript");

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}
const nativeNames = JSON.parse(execFileSync(path.join(bin, "command_names"), { encoding: "utf8" }));

const source = (file) => ts.createSourceFile(file, fs.readFileSync(file, "utf8"), ts.ScriptTarget.ES2022, true);
const commandsSource = source(path.join(bridgeDir, "commands.ts"));
const wireSource = source(path.join(bridgeDir, "generated", "wire.ts"));

const memberNames = (src, interfaceName) => {
  const decl = src.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === interfaceName);
  assert.ok(decl, `${path.basename(src.fileName)} declares ${interfaceName}`);
  return decl.members.map((m) => m.name.text);
};

// The first argument of every call("…", …) in the wrappers.
const calledNames = () => {
  const out = [];
  const visit = (node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === "call") {
      const first = node.arguments[0];
      if (first && ts.isStringLiteral(first)) out.push(first.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(commandsSource);
  return out;
};

const sorted = (xs) => [...new Set(xs)].sort();
const missingFrom = (xs, ys) => xs.filter((x) => !ys.includes(x));

test("the page's command table names exactly the native commands", () => {
  const page = [...memberNames(wireSource, "CommandTable"), ...memberNames(commandsSource, "PluginCommandTable")];
  assert.ok(nativeNames.length > 100, `native table printed ${nativeNames.length} names`);
  assert.equal(new Set(page).size, page.length, "a command is declared twice on the page");
  assert.deepEqual(missingFrom(nativeNames, page), [], "native commands the page does not declare");
  assert.deepEqual(missingFrom(page, nativeNames), [], "page commands the native side does not serve");
});

test("every wrapper calls a native command", () => {
  const called = calledNames();
  assert.ok(called.length > 50);
  assert.deepEqual(missingFrom(sorted(called), nativeNames), []);
});

// One program: each line below the import assigns one text to the page's envelope type.
const typeCheck = (texts) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vexa-drift-"));
  try {
    const file = path.join(dir, "goldens.ts");
    const lines = texts.map((t, i) => `export const g${i}: AssistantEventEnvelope = ${t};`);
    const typesPath = JSON.stringify(path.join(bridgeDir, "types.ts"));
    fs.writeFileSync(file, [`import type { AssistantEventEnvelope } from ${typesPath};`, ...lines].join("\n"));
    const program = ts.createProgram([file], {
      strict: true,
      noEmit: true,
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      allowImportingTsExtensions: true,
      skipLibCheck: true,
      types: [],
    });
    const byLine = texts.map(() => []);
    for (const d of ts.getPreEmitDiagnostics(program)) {
      const message = ts.flattenDiagnosticMessageText(d.messageText, " ");
      if (!d.file || d.file.fileName !== file) throw new Error(`types do not compile: ${message}`);
      const line = d.file.getLineAndCharacterOfPosition(d.start).line - 1;
      if (line < 0) throw new Error(`the types import failed: ${message}`);
      byLine[line].push(message);
    }
    const checker = program.getTypeChecker();
    const typesFile = program.getSourceFile(path.join(bridgeDir, "types.ts"));
    const alias = typesFile.statements.find((s) => ts.isTypeAliasDeclaration(s) && s.name.text === "AssistantUiEventType");
    const eventTypes = checker.getTypeAtLocation(alias.name).types.map((t) => t.value);
    return { byLine, eventTypes };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
};

const goldens = fs
  .readdirSync(goldenDir)
  .filter((f) => f.endsWith(".json"))
  .sort()
  .map((f) => ({ file: f, doc: JSON.parse(fs.readFileSync(path.join(goldenDir, f), "utf8")) }));

// What a writer that drifted from the page would send; each must fail the page's types.
const mutate = (name, change) => {
  const doc = structuredClone(goldens.find((g) => g.file === `${name}.json`).doc);
  change(doc);
  return doc;
};
const drifts = [
  ["an event type the page does not know", mutate("run_started", (d) => (d.event.type = "run_paused"))],
  ["a camelCase payload key", mutate("assistant_delta", (d) => {
    d.event.payload.messageId = d.event.payload.message_id;
    delete d.event.payload.message_id;
  })],
  ["a payload member left out", mutate("assistant_delta", (d) => delete d.event.payload.text)],
  ["runId written as null", mutate("run_started", (d) => (d.runId = null))],
  ["a record member of the wrong type", mutate("run_completed", (d) => (d.event.payload.run.startedAt = "soon"))],
  ["a payload of another event", mutate("message_deleted", (d) => (d.event.payload = { run: {} }))],
];

test("every golden event text fits the page's event types, and drifted texts do not", () => {
  const texts = [...goldens.map((g) => JSON.stringify(g.doc)), ...drifts.map(([, d]) => JSON.stringify(d))];
  const { byLine, eventTypes } = typeCheck(texts);
  goldens.forEach((g, i) => assert.deepEqual(byLine[i], [], g.file));
  drifts.forEach(([what], i) => assert.notEqual(byLine[goldens.length + i].length, 0, `accepted: ${what}`));
  assert.deepEqual(sorted(goldens.map((g) => g.doc.event.type)), sorted(eventTypes),
    "the golden texts cover exactly the page's event types");
});
