// An accessibility check with axe-core over the page as a user meets it, in both themes:
// the fleet home, a workspace with a conversation (a reply holding every form the Markdown
// renderer knows: a task list, code and a table too wide for the column, a diagram), its file
// drawer and preview (a Markdown file, and code with its line numbers), the decision cards
// and the question, a selected scheduled workspace with its settings, and the settings
// dialog on each pane with the provider forms (a built-in one's models, a custom server's
// loaded). Any finding above minor impact fails, colour contrast included (WCAG AA: 4.5:1
// for text, 3:1 for the edges of controls), and content outside a landmark.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { THEMES, axeAuditor, setTheme } from "./axe.mjs";
import { check, connectStandIn, journey } from "./kit.mjs";

const PANES = ["AI Provider", "Skills", "MCP Servers", "Applications", "Appearance", "About"];
const WIDE = Array.from({ length: 12 }, (_, i) => `segment_${i}`).join("_");
const REPLY = [
  "Here is the summary.\n\n",
  "| Service | Status | Latency (ms) |\n|---|---|--:|\n| api | healthy | 42 |\n| worker | degraded | 310 |\n\n",
  `| ${["Region", "Cluster", "Nodes", "Version", "Owner", "Window", "Status", "Notes"].join(" | ")} |\n|${"---|".repeat(8)}\n` +
    `| eu-central-1 | prod-blue-${WIDE} | 42 | 1.29.4-gke.1043002 | platform-team@example.com | Sun 02:00–04:00 UTC | healthy | none |\n\n`,
  "```python\ndef retry(times):\n    # one try per attempt\n    for attempt in range(times):\n        yield attempt\n```\n\n",
  `\`\`\`python\nCONFIG_PATH = "/srv/${WIDE}/${WIDE}/settings.toml"  # far wider than the column\n\`\`\`\n\n`,
  `\`\`\`\nplain ${WIDE} ${WIDE.replace(/_/g, "-")}\n\`\`\`\n\n`,
  "- [x] Read the service table\n- [ ] Check the *worker*\n  - [ ] Its queue\n  - a plain note\n\n",
  "1. first\n2. second\n\n> quoted, with `inline code`, **strong**, ~~struck~~ and [a link](https://example.com)\n\n",
  "```mermaid\ngraph LR\n  A[Request] --> B[Queue]\n  B --> C[Worker]\n```\n\n",
  "Ask if you want the details.",
];
const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});

await journey("accessibility", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const { audit, inBothThemes, verdict } = axeAuditor(ctx);

  step("the fleet home with no workspace yet");
  // A fresh home has its default workspace; the list is answered empty, as for a user who
  // deleted every workspace.
  const noWorkspaces = (route) => route.fulfill({ status: 200, contentType: "application/json", body: "[]" });
  await page.route("**/ipc/workspace_list", noWorkspaces);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/fleet$/);
  await inBothThemes("fleet home", () => page.getByText("No workspaces yet", { exact: true }).waitFor());
  await page.unroute("**/ipc/workspace_list", noWorkspaces);

  step("a workspace with a conversation: a table, code and a diagram; a scheduled workspace in the rail");
  await connectStandIn(call, model);
  const timed = await call("workspace_create", { title: "Nightly report" });
  await call("workspace_set_schedule", { workspaceId: timed, kind: { type: "interval", intervalMinutes: 30 } });
  await call("workspace_set_schedule_paused", { workspaceId: timed, paused: true });
  await page.getByRole("button", { name: "＋ New workspace" }).click();
  await page.waitForURL(/\/workspace\//);
  await model.script({ route: "chat", openai: [{ role: "assistant" }, { reasoning: "Reading the service table." }, ...REPLY.map((text) => ({ text })), { finish: "stop" }] });
  await page.locator(".composer-input").fill("Summarise the services, please.");
  await page.keyboard.press("Enter");
  await page.getByText("Ask if you want the details.").waitFor();
  await inBothThemes("workspace page", async () => {
    await page.locator('.transcript [data-testid="mermaid-diagram"] svg').waitFor();
    await page.locator(".transcript .hljs").first().waitFor();
    // The wide blocks scroll sideways, and so are in the tab order.
    await page.locator('.transcript .code-block[tabindex="0"]').waitFor();
    await page.locator('.transcript .md-table-scroll[tabindex="0"]').waitFor();
  });
  const boxes = page.locator(".transcript .markdown input[type=checkbox]");
  check((await boxes.count()) === 3, `the reply shows ${await boxes.count()} task checkboxes, not 3`);
  check(
    JSON.stringify(await boxes.evaluateAll((all) => all.map((b) => b.getAttribute("aria-label")))) === JSON.stringify(["Read the service table", "Check the worker", "Its queue"]),
    "the task checkboxes are not named by their items",
  );

  step("the file drawer and a file in the preview");
  const workspaceId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  writeFileSync(join(rootPath, "notes.md"), "# Notes\n\nThe **worker** is slow.\n\n```js\nconst limit = 310; // ms\n```\n");
  writeFileSync(join(rootPath, "limits.js"), "// Limits of the worker.\nexport const limit = 310; // ms\nexport const retries = 3;\n");
  const openFile = async (path, text) => {
    const toggle = page.locator('button[title="Toggle artifacts panel"]');
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
    const row = page.locator(`.artifact-tree .artifact-row[data-path="${path}"] .artifact-row-main`);
    await row.waitFor({ timeout: 20000 });
    await row.click();
    await page.getByRole("region", { name: new RegExp(path.replace(".", "\\.")) }).getByText(text).waitFor();
  };
  await inBothThemes("files and preview", () => openFile("notes.md", "The worker is slow."));
  // Code shows with its line numbers.
  await inBothThemes("code preview", async () => {
    await openFile("limits.js", "Limits of the worker.");
    await page.locator(".code-view .code-gutter").first().waitFor();
  });
  await page.getByRole("button", { name: "Close preview" }).click();
  await page.locator('button[title="Toggle artifacts panel"]').click();

  step("a permission card of two parts, then a question");
  await model.script([toolTurn("pipe", "bash_exec", { command: "echo hi | tr a-z A-Z" }), { route: "chat", openai: [{ text: "Shouted it." }] }]);
  await page.locator(".composer-input").fill("Shout hi");
  await page.keyboard.press("Enter");
  // The card waits for the run, which a reload of the page must not cut off before it starts.
  await page.getByRole("article", { name: "Permission requested" }).waitFor();
  const card = page.getByRole("article", { name: "Permission requested" });
  await inBothThemes("permission card", () => card.waitFor());
  await card.getByRole("button", { name: "Deny entire command" }).click();
  await card.waitFor({ state: "detached" });
  await model.script([
    toolTurn("ask", "ask_user", { question: "Which parts should I review?", options: [{ label: "Parser", description: "The grammar" }, { label: "Lexer" }], multiSelect: true }),
    { route: "chat", openai: [{ text: "Reviewing those." }] },
  ]);
  await page.locator(".composer-input").fill("Review something");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Agent question" }).waitFor();
  const question = page.getByRole("dialog", { name: "Agent question" });
  await inBothThemes("question", () => question.waitFor());
  await question.getByRole("checkbox", { name: /Parser/ }).check();
  await question.getByRole("button", { name: "Send answer" }).click();
  await page.getByText("Reviewing those.").waitFor();

  step("the scheduled workspace, selected, and its general settings");
  await inBothThemes("selected scheduled workspace", async () => {
    await page.locator(".rail-row", { hasText: "Nightly report" }).locator(".rail-row-main").click();
    await page.locator(".rail-row.selected", { hasText: "Paused · every 30m" }).waitFor();
  }, "nav[aria-label=Workspaces]");
  await inBothThemes(
    "general settings",
    async () => {
      const row = page.locator(".rail-row.selected");
      await row.hover();
      await row.getByRole("button", { name: "More actions" }).click();
      await page.getByRole("menuitem", { name: "Settings" }).click();
      await page.getByRole("button", { name: new RegExp(`^Copy workspace ID ${timed}$`) }).waitFor();
    },
  );
  await page.keyboard.press("Escape");

  step("the workspace settings of a paused schedule");
  const workspaceSettings = page.getByRole("dialog", { name: "Workspace settings" });
  await inBothThemes(
    "workspace settings",
    async () => {
      const row = page.locator(".rail-row", { hasText: "Nightly report" });
      await row.hover();
      await row.getByRole("button", { name: "More actions" }).click();
      await page.getByRole("menuitem", { name: "Settings" }).click();
      await workspaceSettings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Schedule" }).click();
    },
    undefined,
  );
  await page.keyboard.press("Escape");

  step("the settings dialog, pane by pane");
  for (const theme of THEMES) {
    await setTheme(page, theme);
    for (const pane of PANES) {
      if (pane === PANES[0]) await page.getByRole("button", { name: "Open settings" }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.getByRole("button", { name: pane }).click();
      if (pane === "AI Provider") {
        const row = dialog.locator(".connection-row").first();
        await row.getByRole("button", { name: "Test" }).click();
        await row.getByRole("status").waitFor();
      }
      await audit(`settings: ${pane} (${theme})`, ".settings-layer");
      await shot(`settings-${pane.toLowerCase().replace(/\W+/g, "-")}-${theme}`);
      if (pane === "AI Provider") {
        // The forms with their model lists: a built-in provider's own, a custom server's loaded.
        for (const card of ["OpenAI", "Custom (OpenAI-compatible)"]) {
          await dialog.getByRole("button", { name: "+ Add Connection" }).click();
          await page.getByRole("dialog", { name: "Choose a provider" }).getByRole("button", { name: new RegExp(`^${card.replace(/[()]/g, "\\$&")}`) }).click();
          const editor = page.getByRole("dialog", { name: `Add ${card}` });
          if (card.startsWith("Custom")) {
            await editor.getByLabel("Base URL").fill(model.baseUrl);
            await editor.getByRole("button", { name: "Load models" }).click();
          }
          await editor.getByRole("combobox", { name: "Choose a model" }).waitFor();
          await audit(`provider form: ${card} (${theme})`);
          await shot(`provider-form-${card.toLowerCase().replace(/\W+/g, "-")}-${theme}`);
          await editor.getByRole("button", { name: "Cancel" }).click();
          await editor.waitFor({ state: "detached" });
        }
      }
    }
    await page.keyboard.press("Escape");
  }

  verdict();
});
