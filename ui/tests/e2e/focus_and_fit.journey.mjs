// Where the focus goes and what fits: Escape from Settings gives the focus back to what
// opened it, and a decided card gives it to the composer; at 1280 × 800 with the artifacts
// panel and a preview open the composer keeps a usable width and the whole connection name,
// clear of the preview; a code file's horizontal scrollbar sits under its code; opening the
// terminal scrolls the conversation to its end even after the user scrolled up.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey, seedHistories, until } from "./kit.mjs";

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body || !el ? "body" : `${el.tagName.toLowerCase()} “${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? ""}”`;
  });

/** Boxes of the two elements overlap by more than half a pixel. */
const overlap = (a, b) => a && b && a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5;

await journey("focus_and_fit", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model, "Team stand-in");
  const [seeded] = await seedHistories(ctx, [120]);
  const workspaceId = seeded.workspaceId;
  const { rootPath } = seeded;
  mkdirSync(join(rootPath, "src"), { recursive: true });
  writeFileSync(join(rootPath, "src", "wide.ts"), `export const table = [${Array.from({ length: 60 }, (_, i) => `"entry-${i}"`).join(", ")}];\nexport const done = true;\n`);
  await page.goto(ctx.vexa.url.replace(/\/\?/, `/workspace/${encodeURIComponent(workspaceId)}?`));
  const transcript = page.locator(".transcript");
  await transcript.locator(".msg").first().waitFor();
  const input = page.locator(".composer-input");

  step("Escape from Settings gives the focus back to the button that opened it");
  const opener = page.getByRole("button", { name: "Open settings" });
  await opener.click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.waitFor();
  await page.locator(".settings-tab", { hasText: "Appearance" }).click();
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await until(async () => (await focused(page)) === "button “Open settings”", `the focus to return to “Open settings” (it is on ${await focused(page)})`);

  step("Escape from the workspace settings opened from the rail's menu gives the focus back to the menu's button");
  const row = page.locator(".rail-row").first();
  const more = row.getByRole("button", { name: "More actions" });
  await row.hover();
  await more.click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const workspaceSettings = page.getByRole("dialog", { name: "Workspace settings" });
  await workspaceSettings.waitFor();
  await page.keyboard.press("Escape");
  await workspaceSettings.waitFor({ state: "detached" });
  await until(async () => (await focused(page)) === "button “More actions”", `the focus to return to “More actions” (it is on ${await focused(page)})`);

  step("a decided card gives the focus to the composer");
  await model.script([
    { route: "chat", openai: [{ tool_call: { index: 0, id: "shout", name: "bash_exec", arguments: { command: "echo hi" } } }, { finish: "tool_calls" }] },
    { route: "chat", openai: [{ text: "Said hi." }, { finish: "stop" }] },
  ]);
  await input.fill("Say hi");
  await page.keyboard.press("Enter");
  const card = page.getByRole("article", { name: "Permission requested" });
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Allow once" }).first().click();
  await card.waitFor({ state: "detached" });
  await until(async () => (await focused(page)).startsWith("textarea"), `the focus to go to the composer (it is on ${await focused(page)})`);
  await page.getByText("Said hi.").waitFor({ timeout: 30000 });

  step("1280 × 800, the artifacts panel and a code preview open: the composer keeps its width and the connection name");
  await page.getByTitle("Toggle artifacts panel").click();
  const tree = page.getByRole("complementary", { name: "artifacts drawer" });
  // The tree opens a lone top folder itself (a click meant to open it could close it again).
  await tree.locator('.artifact-row[data-path="src/wide.ts"] .artifact-row-main').click();
  const preview = page.getByRole("region", { name: "Artifact: wide.ts" });
  const code = preview.locator(".code-view");
  await code.waitFor();
  const fit = () =>
    page.evaluate(() => {
      const box = (el) => {
        const r = el?.getBoundingClientRect();
        return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
      };
      // The connection's name shows whole: its picker wide enough for it and in the bar's view.
      const select = document.querySelector(".composer .context-connection");
      let nameCut = null;
      if (select) {
        const bar = select.closest(".context-bar-scroll").getBoundingClientRect();
        const r = select.getBoundingClientRect();
        const style = getComputedStyle(select);
        const pen = document.createElement("canvas").getContext("2d");
        pen.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const need = pen.measureText(select.selectedOptions[0]?.text ?? "").width;
        const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
        nameCut = r.left < bar.left - 0.5 || r.right > bar.right + 0.5 || need > room;
      }
      return {
        composer: box(document.querySelector(".composer")),
        preview: box(document.querySelector(".preview-panel")),
        drawer: box(document.querySelector(".workspace-drawer")),
        nameCut,
      };
    });
  const state = await until(async () => {
    const s = await fit();
    return s.composer && s.preview && s.composer.width >= 420 && !overlap(s.composer, s.preview) ? s : null;
  }, "the composer to be at least 420 px wide and clear of the preview", { timeoutMs: 5000 }).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await fit())}`);
  });
  check(!overlap(state.composer, state.drawer), `the composer lies over the drawer: ${JSON.stringify(state)}`);
  check(state.nameCut === false, `the connection name is cut: ${JSON.stringify(state)}`);
  console.log(`focus_and_fit: at 1280 × 800 with a preview the composer is ${Math.round(state.composer.width)} px wide`);
  await shot("composer-beside-preview");

  step("the code's horizontal scrollbar is under the code, not at the foot of the panel");
  const bars = await code.evaluate((el) => {
    const body = el.closest(".preview-body");
    const r = el.getBoundingClientRect();
    return {
      codeScrolls: el.scrollWidth > el.clientWidth,
      barHeight: el.offsetHeight - el.clientHeight - 2, // less its borders
      bodyScrollsAcross: body.scrollWidth > body.clientWidth,
      gapBelow: body.getBoundingClientRect().bottom - r.bottom,
    };
  });
  check(bars.codeScrolls && !bars.bodyScrollsAcross, `the long line scrolls the panel, not the code: ${JSON.stringify(bars)}`);
  check(bars.gapBelow > 100, `the code of two lines reaches the foot of the panel: ${JSON.stringify(bars)}`);
  await shot("code-scrollbar");
  await page.getByTitle("Toggle artifacts panel").click();

  step("opening the terminal scrolls the conversation to its end, even scrolled up");
  const scroller = transcript;
  const fromEnd = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  await scroller.hover();
  await until(async () => {
    await page.mouse.wheel(0, -600);
    return (await fromEnd()) > 1500;
  }, "the conversation to be scrolled up");
  await input.focus();
  await page.keyboard.press("Control+Backquote");
  await page.locator(".terminal-panel:not([hidden])").waitFor({ timeout: 20000 });
  await until(
    async () => (await fromEnd()) < 4,
    "the conversation to scroll to its end",
    { timeoutMs: 5000 },
  );
  await page.getByText("Said hi.").waitFor();
  await shot("terminal-at-end");
});
