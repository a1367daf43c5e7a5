// An accessibility check with axe-core over the page as a user meets it, in both themes:
// the fleet home, a workspace with a conversation, and the settings dialog on each pane.
// Serious and critical findings fail, except colour contrast: the palette's own colours
// stay as they are, so those findings are printed for the record.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { check, connectStandIn, journey } from "./kit.mjs";

const THEMES = ["light", "dark"];
const PANES = ["AI Provider", "Skills", "MCP Servers", "Applications", "Appearance", "About"];
const PRINTED_ONLY = new Set(["color-contrast"]);
const REPLY = [
  "Here is the summary.\n\n",
  "| Service | Status | Latency (ms) |\n|---|---|--:|\n| api | healthy | 42 |\n| worker | degraded | 310 |\n\n",
  "```python\ndef retry(times):\n    for attempt in range(times):\n        yield attempt\n```\n\n",
  "```mermaid\ngraph LR\n  A[Request] --> B[Queue]\n  B --> C[Worker]\n```\n\n",
  "Ask if you want the details.",
];

async function setTheme(page, theme) {
  await page.evaluate((t) => localStorage.setItem("vexa.theme", t), theme);
  await page.reload();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

await journey("accessibility", async (ctx) => {
  const { page, model, step, shot } = ctx;
  const findings = [];
  const failures = [];
  async function audit(view, within) {
    const builder = new AxeBuilder({ page });
    if (within) builder.include(within);
    const { violations } = await builder.analyze();
    for (const v of violations.filter((x) => x.impact === "serious" || x.impact === "critical")) {
      const entry = { view, rule: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")) };
      findings.push(entry);
      if (!PRINTED_ONLY.has(v.id)) failures.push(entry);
    }
  }

  step("the fleet home with no workspace yet");
  // A fresh home has its default workspace; the list is answered empty, as for a user who
  // deleted every workspace.
  const noWorkspaces = (route) => route.fulfill({ status: 200, contentType: "application/json", body: "[]" });
  await page.route("**/ipc/workspace_list", noWorkspaces);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/fleet$/);
  for (const theme of THEMES) {
    await setTheme(page, theme);
    await page.getByText("No workspaces yet", { exact: true }).waitFor();
    await audit(`fleet home (${theme})`);
    await shot(`fleet-home-${theme}`);
  }
  await page.unroute("**/ipc/workspace_list", noWorkspaces);

  step("a workspace with a conversation: a table, code and a diagram");
  await connectStandIn(ctx.call, model);
  await page.getByRole("button", { name: "＋ New workspace" }).click();
  await page.waitForURL(/\/workspace\//);
  await model.script({ route: "chat", openai: [{ role: "assistant" }, ...REPLY.map((text) => ({ text })), { finish: "stop" }] });
  await page.locator(".composer-input").fill("Summarise the services, please.");
  await page.keyboard.press("Enter");
  await page.getByText("Ask if you want the details.").waitFor();
  for (const theme of THEMES) {
    await setTheme(page, theme);
    await page.locator('.transcript [data-testid="mermaid-diagram"] svg').waitFor();
    await page.locator(".transcript .hljs").first().waitFor();
    await audit(`workspace page (${theme})`);
    await shot(`workspace-${theme}`);

    for (const pane of PANES) {
      if (pane === PANES[0]) await page.getByRole("button", { name: "Open settings" }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.getByRole("button", { name: pane }).click();
      if (pane === "AI Provider") await dialog.locator(".connection-row").first().waitFor();
      // The page behind was checked on its own; each pane is checked inside the dialog.
      await audit(`settings: ${pane} (${theme})`, pane === PANES[0] ? undefined : ".settings-layer");
      await shot(`settings-${pane.toLowerCase().replace(/\W+/g, "-")}-${theme}`);
    }
    await page.keyboard.press("Escape");
  }

  writeFileSync(join(ctx.dir, "findings.json"), JSON.stringify(findings, null, 2));
  const contrast = findings.filter((f) => PRINTED_ONLY.has(f.rule));
  step(`colour contrast of the palette (printed, not failed): ${contrast.length} views`);
  for (const f of contrast) console.log(`  ${f.view}: ${f.nodes.length} elements, e.g. ${f.nodes.slice(0, 3).join(" | ")}`);
  for (const f of failures) console.log(`  FAIL ${f.view}: ${f.impact} ${f.rule} (${f.help}): ${f.nodes.slice(0, 4).join(" | ")}`);
  check(failures.length === 0, `${failures.length} serious or critical findings besides colour contrast (listed above)`);
});
