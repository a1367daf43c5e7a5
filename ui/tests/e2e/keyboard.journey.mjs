// With the keyboard alone: dialogs take the focus, keep Tab inside, close on Escape and
// give the focus back, to what took the place of their opener when it is gone (the first
// start's "Configure a provider first" chip, once a provider is set up); the rail's menu
// opens on its first item and follows the arrow keys, Home, End and Escape; PageUp and
// PageDown in the composer page through the conversation; Ctrl+C stops a run and the view
// stays at the bottom of the reply.
import { check, journey, transcriptState, until } from "./kit.mjs";

/** What has the focus: its accessible label or its text, and the dialog it sits in. */
const focusState = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const dialog = el?.closest("[role=dialog], [role=alertdialog]");
    return {
      name: (el?.getAttribute("aria-label") || el?.textContent || el?.tagName || "").trim().slice(0, 40),
      dialog: dialog?.getAttribute("aria-label") ?? null,
      body: el === document.body,
    };
  });

/** Presses Tab (or Shift+Tab) `count` times, noting where the focus goes. */
async function walk(page, count, key = "Tab") {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    seen.push(await focusState(page));
  }
  return seen;
}

const long = (n) => Array.from({ length: n }, (_, i) => `Paragraph ${i + 1}: ${"the reply goes on ".repeat(12)}\n\n`).join("");

await journey("keyboard", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();

  step("first start: Settings from the provider chip, a provider set up, Escape: the focus is on what took the chip's place");
  const chip = page.getByRole("button", { name: "Configure a provider first" });
  await chip.focus();
  await page.keyboard.press("Enter");
  const picker = page.getByRole("dialog", { name: "Choose a provider" });
  await picker.getByRole("button", { name: /Custom \(OpenAI-compatible\)/ }).focus();
  await page.keyboard.press("Enter");
  const editor = page.getByRole("dialog", { name: /Add Custom \(OpenAI-compatible\)/ });
  await editor.getByLabel("Connection Name").fill("Stand-in");
  await editor.getByLabel(/API Key/).fill("sk-stand-in-0123456789");
  await editor.getByLabel("Base URL").fill(model.baseUrl);
  await editor.getByPlaceholder("e.g. gpt-4o-mini").fill("stand-in-model");
  await editor.getByRole("button", { name: "Add Connection" }).focus();
  await page.keyboard.press("Enter");
  await page.getByText("Connection created.").waitFor();
  await chip.waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
  const afterSetup = await focusState(page);
  check(afterSetup.name === "Provider connection", `after Escape the focus is on ${JSON.stringify(afterSetup)}`);

  step("Settings opened with Enter takes the focus");
  const gear = page.getByRole("button", { name: "Open settings" });
  await gear.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  await page.locator(".connection-row").first().waitFor();
  const first = await focusState(page);
  check(first.dialog === "Settings", `the focus stayed behind the dialog: ${JSON.stringify(first)}`);

  step("Tab and Shift+Tab stay inside the dialog and wrap around");
  const forward = await walk(page, 14);
  const outside = forward.filter((f) => f.dialog !== "Settings");
  check(outside.length === 0, `Tab left the dialog: ${JSON.stringify(outside)}`);
  const ring = [first.name, ...forward.map((f) => f.name)];
  const wrapAt = ring.indexOf(first.name, 1);
  check(wrapAt > 0, `Tab never came back to the first control: ${ring.join(" → ")}`);
  step(`focus order: ${ring.slice(0, wrapAt + 1).join(" → ")}`);
  const backward = await walk(page, 2, "Shift+Tab");
  check(backward.every((f) => f.dialog === "Settings"), "Shift+Tab left the dialog");
  await shot("settings-focus");

  step("Escape closes it and the focus is back on the gear");
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
  const back = await focusState(page);
  check(back.name === "Open settings", `after Escape the focus is on ${JSON.stringify(back)}`);

  step("the workspace settings dialog from the rail: focus in, Escape out, focus back on the menu button");
  const row = page.locator(".rail-row", { hasText: "Default" });
  await row.getByRole("button", { name: "More actions" }).focus();
  await page.keyboard.press("Enter");
  await row.getByRole("menuitem", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Workspace settings" }).waitFor();
  const inside = await focusState(page);
  check(inside.dialog === "Workspace settings", `the workspace settings dialog left the focus outside: ${JSON.stringify(inside)}`);
  check((await walk(page, 3)).every((f) => f.dialog === "Workspace settings"), "Tab left the workspace settings dialog");
  await shot("workspace-settings-focus");
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Workspace settings" }).waitFor({ state: "detached" });
  const afterWorkspace = await focusState(page);
  check(afterWorkspace.name === "More actions", `after Escape the focus is on ${JSON.stringify(afterWorkspace)}`);

  step("the rail's menu: it opens on its first item; arrows, Home and End move; Escape gives the focus back");
  await page.keyboard.press("ArrowDown");
  await row.getByRole("menu").waitFor();
  const keys = [
    [null, "Star workspace"],
    ["ArrowDown", "Settings"],
    ["ArrowDown", "Fork workspace"],
    ["ArrowUp", "Settings"],
    ["End", "Delete"],
    ["ArrowDown", "Star workspace"],
    ["ArrowUp", "Delete"],
    ["Home", "Star workspace"],
  ];
  for (const [key, item] of keys) {
    if (key) await page.keyboard.press(key);
    const at = await focusState(page);
    check(at.name === item, `${key ?? "opening"} put the focus on ${JSON.stringify(at)}, not on ${item}`);
  }
  await shot("rail-menu-keys");
  await page.keyboard.press("Escape");
  await row.getByRole("menu").waitFor({ state: "detached" });
  const afterMenu = await focusState(page);
  check(afterMenu.name === "More actions", `after Escape in the menu the focus is on ${JSON.stringify(afterMenu)}`);

  step("the deletion confirmation starts on Cancel, and Escape cancels it");
  await page.keyboard.press("Enter");
  await row.getByRole("menuitem", { name: "Delete" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Delete workspace?" }).waitFor();
  check((await focusState(page)).name === "Cancel", "the confirmation does not start on Cancel");
  const confirmRing = await walk(page, 2);
  check(confirmRing.map((f) => f.name).join(",") === "Delete workspace,Cancel", `Tab in the confirmation: ${JSON.stringify(confirmRing)}`);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Delete workspace?" }).waitFor({ state: "detached" });
  check((await page.locator(".rail-row", { hasText: "Default" }).count()) === 1, "Escape deleted the workspace");

  step("a long reply stopped with Ctrl+C: the view stays at the bottom");
  const input = page.locator(".composer-input");
  await model.script({ route: "chat", openai: [{ role: "assistant" }, { text: long(40) }, { finish: "stop" }] });
  await input.fill("Tell me a long story");
  await page.keyboard.press("Enter");
  await page.getByText("Paragraph 40:").waitFor();

  step("PageUp and PageDown in the composer page through the conversation");
  await page.getByRole("button", { name: "Stop current run" }).waitFor({ state: "detached" });
  await until(async () => (await transcriptState(page)).fromBottom <= 1, "the reply to be followed to the bottom");
  await input.focus();
  const bottom = await transcriptState(page);
  check(bottom.scrollHeight > bottom.clientHeight * 2, `the conversation is too short to page through (${bottom.scrollHeight} px)`);
  await page.keyboard.press("PageUp");
  const up = await until(async () => {
    const t = await transcriptState(page);
    return t.scrollTop < bottom.scrollTop - bottom.clientHeight / 2 ? t : null;
  }, "PageUp to scroll the conversation up by a page");
  check(up.scrollTop >= bottom.scrollTop - bottom.clientHeight, `PageUp scrolled more than a page: ${bottom.scrollTop} → ${up.scrollTop}`);
  await page.keyboard.press("PageUp");
  await until(async () => (await transcriptState(page)).scrollTop < up.scrollTop - bottom.clientHeight / 2, "a second PageUp to scroll further");
  check((await focusState(page)).name !== "" && (await page.evaluate(() => document.activeElement?.classList.contains("composer-input"))), "paging moved the focus out of the composer");
  await shot("paged-up");
  await page.keyboard.press("PageDown");
  await page.keyboard.press("PageDown");
  await until(async () => (await transcriptState(page)).fromBottom <= 1, "PageDown to bring the view back to the bottom");
  const reply = [
    long(6),
    "```mermaid\ngraph TD\n  A[Ask] --> B{Known?}\n  B -->|yes| C[Answer]\n  B -->|no| D[Look it up]\n  D --> C\n```\n\n",
    "| step | state |\n|---|---|\n| one | done |\n\n",
    long(10),
  ].join("");
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: reply }, { text: "This part never comes." }, { finish: "stop" }],
    stall_after: 2,
    hold: "never",
  });
  await input.fill("And another, with a diagram");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Paragraph 10:" }).last().waitFor();
  await page.getByRole("button", { name: "Stop current run" }).waitFor();
  await until(async () => (await transcriptState(page)).fromBottom <= 1, "the streaming reply to be followed to the bottom");
  await shot("before-stop");
  await input.focus();
  await page.keyboard.press("Control+c");
  await page.getByRole("button", { name: "Stop current run" }).waitFor({ state: "detached", timeout: 15000 });
  await page.locator('.transcript [data-testid="mermaid-diagram"] svg').waitFor();
  await until(async () => (await page.locator(".running-indicator").count()) === 0, "the running indicator to go");
  // Let the finished reply settle (its diagram drawn, rows measured), then look.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const after = await transcriptState(page);
  check(after.fromBottom <= 1, `after Stop the view is ${Math.round(after.fromBottom)} px above the bottom`);
  const lastVisible = await page.evaluate(() => {
    const box = document.querySelector(".transcript").getBoundingClientRect();
    const paragraphs = [...document.querySelectorAll(".transcript .msg-assistant p")].filter((p) => p.textContent.startsWith("Paragraph 10:"));
    const last = paragraphs[paragraphs.length - 1]?.getBoundingClientRect();
    return !!last && last.bottom <= box.bottom + 1 && last.top >= box.top;
  });
  check(lastVisible, "the end of the stopped reply is out of sight");
  await shot("after-stop");
});
