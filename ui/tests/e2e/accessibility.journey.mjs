// An accessibility check with axe-core over the page as a user meets it, in both themes:
// the fleet home, a workspace with a conversation (a reply holding every form the Markdown
// renderer knows: a task list, code and a table too wide for the column, a diagram), its file
// drawer and preview, the decision cards and the question, a selected scheduled workspace
// with its settings, and the settings dialog on each pane. Any
// serious or critical finding fails, colour contrast included (WCAG AA: 4.5:1 for text, 3:1
// for the edges of controls).
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { check, connectStandIn, journey } from "./kit.mjs";

const THEMES = ["light", "dark"];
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

async function setTheme(page, theme) {
  await page.evaluate((t) => localStorage.setItem("vexa.theme", t), theme);
  await page.reload();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

await journey("accessibility", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const findings = [];
  async function audit(view, within) {
    const builder = new AxeBuilder({ page });
    if (within) builder.include(within);
    const { violations } = await builder.analyze();
    for (const v of violations.filter((x) => x.impact === "serious" || x.impact === "critical")) {
      findings.push({
        view,
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => {
          const data = n.any?.[0]?.data;
          const colours = data?.contrastRatio ? ` (${data.fgColor} on ${data.bgColor}: ${data.contrastRatio}:1, needs ${data.expectedContrastRatio})` : "";
          return `${n.target.join(" ")}${colours}`;
        }),
      });
    }
  }
  /** Audits a view in both themes; `show` brings the view up again after the theme's reload. */
  async function inBothThemes(view, show, within) {
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await show();
      await audit(`${view} (${theme})`, within);
      await shot(`${view.replace(/\W+/g, "-")}-${theme}`);
    }
  }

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
  await inBothThemes("files and preview", async () => {
    const toggle = page.locator('button[title="Toggle artifacts panel"]');
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
    const row = page.locator('.artifact-tree .artifact-row[data-path="notes.md"] .artifact-row-main');
    await row.waitFor({ timeout: 20000 });
    await row.click();
    await page.getByRole("region", { name: /notes\.md/ }).getByText("The worker is slow.").waitFor();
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
    }
    await page.keyboard.press("Escape");
  }

  writeFileSync(join(ctx.dir, "findings.json"), JSON.stringify(findings, null, 2));
  for (const f of findings) console.log(`  FAIL ${f.view}: ${f.impact} ${f.rule} (${f.help}):\n    ${f.nodes.slice(0, 6).join("\n    ")}`);
  check(findings.length === 0, `${findings.length} serious or critical findings (listed above)`);
});
