#!/usr/bin/env node
// Fails when a file under src/ includes a header of a folder its own folder may not use.
// The allowed graph is the `layers` block of docs/design.md, the one place it is written.
//   node scripts/check_layers.mjs [--root <checkout>]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const rootAt = args.indexOf("--root");
const root =
  rootAt >= 0 ? path.resolve(args[rootAt + 1]) : path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// "folder: allowed folders…" lines of the first ```layers block.
export function readGraph(designText) {
  const block = designText.match(/```layers\n([\s\S]*?)```/);
  if (!block) throw new Error("docs/design.md has no ```layers block");
  const graph = new Map();
  for (const line of block[1].split("\n")) {
    if (!line.trim()) continue;
    const m = line.match(/^([\w.]+):(.*)$/);
    if (!m) throw new Error(`unreadable layers line: ${line}`);
    graph.set(m[1], new Set(m[2].split(/\s+/).filter(Boolean)));
  }
  // A folder may only name folders listed before it: the graph cannot hold a cycle. A
  // single header of a higher folder may be named too (see headerRules).
  const seen = new Set();
  for (const [folder, allowed] of graph) {
    for (const a of allowed)
      if (!a.includes("/") && !seen.has(a)) throw new Error(`${folder} names ${a}, which is not listed above it`);
    seen.add(folder);
  }
  return graph;
}

function* sources(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* sources(p);
    else if (/\.(c|h)pp$/.test(e.name)) yield p;
  }
}

// A header a lower folder names (commands names the command interface of lib/) is held to
// that folder's rules as well, so no cycle runs through it.
function headerRules(graph) {
  const rules = new Map();
  for (const [folder, allowed] of graph)
    for (const a of allowed) if (a.includes("/")) rules.set(a, [...(rules.get(a) || []), folder]);
  return rules;
}

function includesOf(file) {
  const out = [];
  fs.readFileSync(file, "utf8")
    .split("\n")
    .forEach((line, i) => {
      const m = line.match(/^\s*#\s*include\s+"(([^"/]+)\/[^"]*)"/);
      if (m) out.push({ line: i + 1, path: m[1], folder: m[2] });
    });
  return out;
}

// Whether `ruler`'s rules let a file of folder `own` include `inc`. A header named by a
// lower folder may not reach back into that folder.
function allows(graph, ruler, own, inc) {
  const allowed = graph.get(ruler);
  // Something that is not a folder of src/ (a generated header) is not ours to order.
  if (!graph.has(inc.folder) || allowed.has(inc.folder) || allowed.has(inc.path)) return true;
  return inc.folder === own && ruler === own;
}

export function check(checkout) {
  const graph = readGraph(fs.readFileSync(path.join(checkout, "docs", "design.md"), "utf8"));
  const named = headerRules(graph);
  const src = path.join(checkout, "src");
  const problems = [];
  for (const file of sources(src)) {
    const relPath = path.relative(src, file).split(path.sep).join("/");
    const folder = relPath.split("/")[0];  // main.cpp stands for itself
    if (!graph.has(folder)) {
      problems.push(`src/${relPath}: folder ${folder} is not in the layers of docs/design.md`);
      continue;
    }
    const rulers = [folder, ...(named.get(relPath) || [])];
    for (const inc of includesOf(file))
      for (const f of rulers)
        if (!allows(graph, f, folder, inc)) {
          const may = [...graph.get(f)].join(" ") || "nothing";
          const who = f === folder ? folder : `${relPath} (named by ${f})`;
          problems.push(`src/${relPath}:${inc.line}: ${who} may not include ${inc.path} (it may include: ${may})`);
        }
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let problems;
  try {
    problems = check(root);
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`${problems.length} include(s) against the layers of docs/design.md`);
    process.exit(1);
  }
  console.log("layers: every include follows docs/design.md");
}
