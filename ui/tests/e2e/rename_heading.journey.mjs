// A rename shows in the workspace's heading at once, whether it is made in the heading itself
// or in the workspace settings opened from the rail, not at the page's next snapshot poll:
// here the page's periodic reads are held, so only the rename itself can bring the title.
import { check, journey, until } from "./kit.mjs";

/** Before any page script: timers of the 5 s polls never fire; every other timer does. */
function holdPolls() {
  const real = window.setInterval.bind(window);
  window.__heldPolls = 0;
  window.setInterval = (fn, ms, ...args) => {
    if (ms !== 5000) return real(fn, ms, ...args);
    window.__heldPolls += 1;
    return 0;
  };
}

await journey("rename_heading", async (ctx) => {
  const { page, step, shot, call } = ctx;
  await page.addInitScript(holdPolls);
  const id = await call("workspace_create", { title: "Draft notes" });
  await page.goto(ctx.vexa.url.replace(/\/\?/, `/workspace/${encodeURIComponent(id)}?`));
  const heading = page.getByRole("heading", { level: 1 });
  await until(async () => (await heading.innerText()) === "Draft notes", "the heading to show the title");
  check((await page.evaluate(() => window.__heldPolls)) > 0, "the page's polls were not held");
  const row = (title) => page.locator(".rail-row", { hasText: title });
  /** How long the heading took to read `title` after `action`. */
  const shownAfter = async (title, action) => {
    const started = Date.now();
    await action();
    await until(async () => (await heading.innerText()) === title, `the heading to read “${title}”`, { intervalMs: 20 });
    return Date.now() - started;
  };

  step("renamed in the heading");
  await heading.click();
  await page.getByLabel("Workspace title").fill("Release notes");
  const inHeading = await shownAfter("Release notes", () => page.keyboard.press("Enter"));
  await row("Release notes").waitFor();

  step("renamed in the workspace settings opened from the rail");
  await row("Release notes").getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByLabel("Title").fill("Release notes 2.0");
  const inSettings = await shownAfter("Release notes 2.0", () => dialog.getByRole("button", { name: "Save", exact: true }).click());
  await dialog.waitFor({ state: "detached" });
  await row("Release notes 2.0").waitFor();
  console.log(`rename_heading: the heading followed the rename in ${inHeading} ms (heading) and ${inSettings} ms (settings)`);
  await shot("renamed");
});
