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

// "folder: allowed folders…" lines of the first ```layers block. A line "parent/room: …"
// names a room inside a folder: its list names the rooms of the same folder it may use
// (written without the folder), and the folder's own line says what lies outside it.
export function readGraph(designText) {
  const block = designText.match(/```layers\n([\s\S]*?)```/);
  if (!block) throw new Error("docs/design.md has no ```layers block");
  const graph = new Map();
  for (const line of block[1].split("\n")) {
    if (!line.trim()) continue;
    const m = line.match(/^([\w./]+):(.*)$/);
    if (!m) throw new Error(`unreadable layers line: ${line}`);
    const room = m[1];
    const parent = isRoom(room) ? room.split("/")[0] : null;
    if (parent && !graph.has(parent)) throw new Error(`${room} is listed before its folder ${parent}`);
    const allowed = m[2].split(/\s+/).filter(Boolean);
    graph.set(room, new Set(parent ? allowed.map((a) => `${parent}/${a}`) : allowed));
  }
  // A folder (or room) may only name those listed before it: the graph cannot hold a
  // cycle. A single header of a higher folder may be named too (see headerRules).
  const seen = new Set();
  for (const [folder, allowed] of graph) {
    for (const a of allowed)
      if (!isHeader(a) && !seen.has(a)) throw new Error(`${folder} names ${a}, which is not listed above it`);
    seen.add(folder);
  }
  return graph;
}

const isHeader = (name) => /\.(c|h)pp$/.test(name);
const isRoom = (name) => name.includes("/") && !isHeader(name);

// The room of a path under src/: the longest listed room holding it, else its folder.
function roomOf(graph, relPath) {
  const folder = relPath.split("/")[0];
  let best = folder;
  for (const key of graph.keys())
    if (isRoom(key) && relPath.startsWith(`${key}/`) && key.length > best.length) best = key;
  return best;
}

const hasRooms = (graph, folder) => [...graph.keys()].some((k) => isRoom(k) && k.startsWith(`${folder}/`));

function* sources(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* sources(p);
    else if (/\.(c|h)pp$/.test(e.name)) yield p;
  }
}

// A header a lower folder names (commands names the command interface of startup/) is held to
// that folder's rules as well, so no cycle runs through it.
function headerRules(graph) {
  const rules = new Map();
  for (const [folder, allowed] of graph)
    for (const a of allowed) if (isHeader(a)) rules.set(a, [...(rules.get(a) || []), folder]);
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

// Whether `ruler`'s rules let a file of `own` include `inc`. Between rooms of one folder
// the rooms' lists decide; between folders, the folders' lines. A header named by a lower
// folder may not reach back into that folder.
function allows(graph, ruler, own, inc) {
  // Something that is not a folder of src/ (a generated header) is not ours to order.
  if (!graph.has(inc.folder)) return true;
  const rulerFolder = ruler.split("/")[0];
  if (inc.folder === rulerFolder && isRoom(ruler)) {
    const room = roomOf(graph, inc.path);
    return room === ruler || graph.get(ruler).has(room);
  }
  const allowed = graph.get(rulerFolder);
  if (allowed.has(inc.folder) || allowed.has(inc.path)) return true;
  return inc.folder === own.split("/")[0] && ruler === own;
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
    const own = roomOf(graph, relPath);
    if (own === folder && hasRooms(graph, folder) && relPath.includes("/")) {
      problems.push(`src/${relPath}: ${folder}/ holds rooms, and this file is in none of them (docs/design.md)`);
      continue;
    }
    const rulers = [own, ...(named.get(relPath) || [])];
    for (const inc of includesOf(file))
      for (const f of rulers)
        if (!allows(graph, f, own, inc)) {
          const inner = isRoom(f) && inc.folder === folder;
          const list = inner ? [...graph.get(f)].map((a) => a.slice(folder.length + 1)) : [...graph.get(f.split("/")[0])];
          const may = list.join(" ") || "nothing";
          const target = inner ? `${roomOf(graph, inc.path).slice(folder.length + 1)} (${inc.path})` : inc.path;
          const who = f === own ? own : `${relPath} (named by ${f})`;
          problems.push(`src/${relPath}:${inc.line}: ${who} may not include ${target} (it may include: ${may})`);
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
