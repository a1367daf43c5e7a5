// A delete the app refuses while the workspace has a run under way: the refusal stays in
// view through the list's refreshes until the user dismisses it or another action goes
// through, and the workspace is still there.
import { check, connectStandIn, journey } from "./kit.mjs";

async function body(ctx) {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const workspaceId = await call("workspace_create", { title: "Busy" });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${new URL(ctx.vexa.url).origin}/workspace/${workspaceId}`);
  await page.getByText("Start a conversation").waitFor();

  step("a run under way: the workspace's Delete is refused, and says why");
  await model.script({ route: "chat", hold_before: "reply", openai: [{ text: "Done at last." }, { finish: "stop" }] });
  await page.locator(".composer-input").fill("Take your time.");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Stop current run" }).waitFor();
  const row = page.locator(".rail-row", { hasText: "Busy" });
  await row.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete workspace?" }).getByRole("button", { name: "Delete workspace" }).click();
  const refusal = page.locator(".fleet-body-wrap .banner-error", { hasText: "active run" });
  await refusal.waitFor();
  await shot("refused");

  step("two refreshes of the list later it is still there");
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/ipc/workspace_list"), { timeout: 15000 });
  check(await refusal.isVisible(), "the refusal went with the list's refresh");
  check((await row.count()) === 1, "the workspace is gone from the list");
  await shot("refusal-kept");

  step("dismissed, it goes");
  await refusal.getByRole("button", { name: "Dismiss" }).click();
  await refusal.waitFor({ state: "detached" });
  await model.release("reply");
  await page.locator(".transcript .msg-assistant", { hasText: "Done at last." }).waitFor();
}
body.allowedErrors = [/command workspace_delete answered 400: .*has an active run/];

await journey("refused_delete", body);
