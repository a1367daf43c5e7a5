// The include check: the tree as it stands follows the layers of docs/design.md, and an
// include against them (or a graph with a cycle) is caught.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { check, readGraph } from "../../scripts/check_layers.mjs";

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const design = fs.readFileSync(path.join(checkout, "docs", "design.md"), "utf8");

// A checkout of its own: the real design notes and the given sources (removed at the end).
const trees = [];
after(() => {
  for (const dir of trees) fs.rmSync(dir, { recursive: true, force: true });
});
function tree(files, designText = design) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "layers-"));
  trees.push(dir);
  fs.mkdirSync(path.join(dir, "docs"));
  fs.writeFileSync(path.join(dir, "docs", "design.md"), designText);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, "src", name)), { recursive: true });
    fs.writeFileSync(path.join(dir, "src", name), text);
  }
  return dir;
}

test("the sources follow the layers", () => {
  assert.deepEqual(check(checkout), []);
});

test("includes against the layers are reported with file and line", () => {
  const cases = [
    { file: "db/cache.cpp", text: '#include "db/open.hpp"\n#include "app/app_state.hpp"\n', want: /^src\/db\/cache\.cpp:2: db may not include app\/app_state\.hpp/ },
    { file: "assistant/images/image_input.cpp", text: '#include "commands/workspace_images.hpp"\n', want: /assistant\/images may not include commands\/workspace_images\.hpp \(it may include: util json/ },
    { file: "util/x.hpp", text: '#include "json/codec.hpp"\n', want: /util may not include json\/codec\.hpp \(it may include: nothing\)/ },
    { file: "commands/x.cpp", text: '#include "startup/run.hpp"\n', want: /commands may not include startup\/run\.hpp/ },
    { file: "newfolder/x.cpp", text: "", want: /folder newfolder is not in the layers/ },
    // Inside a folder of rooms, the rooms' own lists decide.
    { file: "assistant/records/x.cpp", text: '#include "assistant/records/run.hpp"\n#include "assistant/engine/engine.hpp"\n', want: /^src\/assistant\/records\/x\.cpp:2: assistant\/records may not include engine \(assistant\/engine\/engine\.hpp\) \(it may include: tools\/params\)/ },
    // The longest room holding a file is its own: tools/ is above tools/shell/, not the same room.
    { file: "assistant/tools/shell/x.cpp", text: '#include "assistant/tools/router.hpp"\n', want: /assistant\/tools\/shell may not include tools \(assistant\/tools\/router\.hpp\)/ },
    { file: "assistant/loose.cpp", text: "", want: /assistant\/ holds rooms, and this file is in none of them/ },
  ];
  for (const c of cases) {
    const problems = check(tree({ [c.file]: c.text }));
    assert.equal(problems.length, 1, `${c.file}: ${problems.join("; ")}`);
    assert.match(problems[0], c.want);
  }
});

test("a header a lower folder names is held to that folder's rules", () => {
  const named = "```layers\nutil:\ncommands: util lib/dispatcher.hpp\nlib: util commands\n```\n";
  const problems = check(tree({ "lib/dispatcher.hpp": '#include "commands/app.hpp"\n', "commands/x.cpp": '#include "lib/dispatcher.hpp"\n' }, named));
  assert.equal(problems.length, 1, problems.join("; "));
  assert.match(problems[0], /lib\/dispatcher\.hpp \(named by commands\) may not include commands\/app\.hpp/);
});

test("allowed includes pass", () => {
  const problems = check(
    tree({
      "commands/x.cpp": '#include "app/app_state.hpp"\n#include "assistant/runs/owner.hpp"\n#include <boost/asio.hpp>\n',
      "assistant/engine/x.cpp": '#include "assistant/tools/router.hpp"\n#include "assistant/engine/run/run_context.hpp"\n#include "db/pool.hpp"\n',
      "db/x.cpp": '#include "db/pool.hpp"\n#include "util/result.hpp"\n#include "vexa/build_info.hpp"\n',
      "main.cpp": '#include "lib/run.hpp"\n',
    }),
  );
  assert.deepEqual(problems, []);
});

test("a graph with a cycle is refused", () => {
  assert.throws(() => readGraph("```layers\nutil: json\njson: util\n```\n"), /util names json, which is not listed above it/);
  assert.throws(() => readGraph("no block"), /no ```layers block/);
  assert.throws(() => readGraph("```layers\nutil:\nutil/a: b\nutil/b:\n```\n"), /util\/a names util\/b, which is not listed above it/);
  assert.throws(() => readGraph("```layers\nutil/a:\nutil:\n```\n"), /util\/a is listed before its folder util/);
});
