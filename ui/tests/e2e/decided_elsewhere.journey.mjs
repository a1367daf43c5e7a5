// A permission or path-grant card answered in one tab leaves every other tab showing it at
// once, as a question answered elsewhere does: nothing stays offered that can no longer be
// decided.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, connectStandIn, journey } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: JSON.stringify(args) } }, { finish: "tool_calls" }],
});

await journey("decided_elsewhere", async (ctx) => {
  await connectStandIn(ctx.call, ctx.model);
  // Outside the home, which every agent may read: the agent must ask for it.
  const outside = mkdtempSync(join(tmpdir(), "vexa-outside-"));
  try {
    await decide(ctx, outside);
  } finally {
    rmSync(outside, { recursive: true, force: true });
  }
});

async function decide(ctx, outside) {
  const { page, model, step, shot } = ctx;
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  // A tab the first one opens carries its key along.
  const [other] = await Promise.all([page.context().waitForEvent("page"), page.evaluate((url) => window.open(url), page.url())]);
  await other.getByText("Start a conversation").waitFor();
  const shots = async (label) => {
    await shot(`${label}-first-tab`);
    await other.screenshot({ path: join(ctx.dir, `${label}-other-tab.png`) });
  };

  step("a path grant asked for: both tabs show it; denied in one, it leaves the other");
  await model.script([
    toolTurn("grant", "fs_request_grant", { path: outside, access: "read_only", reason: "Read the sources" }),
    toolTurn("shell", "bash_exec", { command: "mkdir refused" }),
    { route: "chat", openai: [{ text: "Both were refused." }, { finish: "stop" }] },
  ]);
  await page.bringToFront();
  await page.locator(".composer-input").fill("Look outside, then make a folder.");
  await page.keyboard.press("Enter");
  const grantIn = (p) => p.getByRole("article", { name: "Path grant requested" });
  await grantIn(page).waitFor();
  await grantIn(other).waitFor();
  await shots("grant-in-both");
  await grantIn(page).getByRole("button", { name: "Deny" }).click();
  await grantIn(page).waitFor({ state: "detached" });
  await grantIn(other).waitFor({ state: "detached" });

  step("a command asked for: both tabs show it; denied in one, it leaves the other");
  const permissionIn = (p) => p.getByRole("article", { name: "Permission requested" });
  await permissionIn(page).waitFor();
  await permissionIn(other).waitFor();
  await shots("permission-in-both");
  await permissionIn(page).getByRole("button", { name: "Deny once" }).click();
  await permissionIn(other).waitFor({ state: "detached" });
  await other.locator(".transcript .msg-assistant", { hasText: "Both were refused." }).waitFor();
  check((await other.locator(".decision-card").count()) === 0, "a card stays in the other tab");
  await shots("answered");
  await other.close();
}
