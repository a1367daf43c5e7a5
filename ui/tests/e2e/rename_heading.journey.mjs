// A rename shows in the workspace's heading at once, whether it is made in the heading itself
// or in the workspace settings opened from the rail, not at the page's next snapshot poll.
import { check, journey, until } from "./kit.mjs";

// The page reads its snapshot every 5 s; a heading that waits for that read shows late.
const AT_ONCE_MS = 3000;

await journey("rename_heading", async (ctx) => {
  const { page, step, shot, call } = ctx;
  const id = await call("workspace_create", { title: "Draft notes" });
  await page.goto(ctx.vexa.url.replace(/\/\?/, `/workspace/${encodeURIComponent(id)}?`));
  const heading = page.getByRole("heading", { level: 1 });
  await until(async () => (await heading.innerText()) === "Draft notes", "the heading to show the title");
  const row = (title) => page.locator(".rail-row", { hasText: title });
  const polled = () => page.waitForResponse((r) => r.url().includes("/ipc/workspace_get_snapshot"));
  /** How long the heading took to read `title` after `action`. */
  const shownAfter = async (title, action) => {
    const started = Date.now();
    await action();
    await until(async () => (await heading.innerText()) === title, `the heading to read “${title}” at once`, { timeoutMs: AT_ONCE_MS, intervalMs: 20 });
    return Date.now() - started;
  };

  step("renamed in the heading");
  await polled();
  await heading.click();
  await page.getByLabel("Workspace title").fill("Release notes");
  const inHeading = await shownAfter("Release notes", () => page.keyboard.press("Enter"));
  await row("Release notes").waitFor();

  step("renamed in the workspace settings opened from the rail");
  await row("Release notes").getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByLabel("Title").fill("Release notes 2.0");
  // Just after a poll, so that the next one is 5 s away.
  await polled();
  const inSettings = await shownAfter("Release notes 2.0", () => dialog.getByRole("button", { name: "Save", exact: true }).click());
  await dialog.waitFor({ state: "detached" });
  await row("Release notes 2.0").waitFor();
  console.log(`rename_heading: the heading followed the rename in ${inHeading} ms (heading) and ${inSettings} ms (settings)`);

  step("the new title stays through the next polls");
  for (let i = 0; i < 2; i++) {
    await polled();
    check((await heading.innerText()) === "Release notes 2.0", `a poll brought back “${await heading.innerText()}”`);
  }
  await shot("renamed");
});
