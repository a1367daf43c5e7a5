// A decision card or a question keeps the conversation in view: when a card appears the
// transcript still shows its newest rows, and every button of the card lies inside the
// window and above the composer, at 1280×800 as at 800×600.
import { check, connectStandIn, journey, transcriptState, until } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }] });

/**
 * Where the card's buttons, the composer and the transcript lie. A tall card scrolls in its
 * own area: the buttons it shows lie in that area; those it scrolled away are not counted,
 * but its closing actions (the last row of buttons) always show.
 */
async function layout(page, card) {
  return page.evaluate((selector) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: Math.round(r.top), bottom: Math.round(r.bottom), height: Math.round(r.height) };
    };
    const cardEl = document.querySelector(selector);
    const composer = document.querySelector(".composer");
    const transcript = document.querySelector(".transcript");
    const area = cardEl?.closest(".decision-area");
    const shown = area ? box(area) : null;
    const buttons = cardEl ? [...cardEl.querySelectorAll("button")].filter((b) => b.offsetParent) : [];
    const rows = cardEl ? [...cardEl.querySelectorAll(".decision-footer, .decision-buttons")] : [];
    const closing = rows.at(-1);
    return {
      window: window.innerHeight,
      composer: composer ? box(composer) : null,
      transcript: transcript ? box(transcript) : null,
      area: shown,
      closing: closing ? box(closing) : null,
      buttons: buttons
        .map((b) => ({ label: b.textContent.trim(), ...box(b) }))
        .filter((b) => !shown || (b.bottom > shown.top && b.top < shown.bottom)),
    };
  }, card);
}

async function expectInView(ctx, card, what) {
  const { page } = ctx;
  // Let the layout settle: the card's own height, then the transcript following it.
  await until(async () => {
    const a = await layout(page, card);
    await page.waitForTimeout(50);
    const b = await layout(page, card);
    return JSON.stringify(a) === JSON.stringify(b) && a.buttons.length > 0;
  }, `${what}: the layout to settle`);
  const l = await layout(page, card);
  const inside = (b) => b.top >= 0 && b.bottom <= l.window && (!l.composer || b.bottom <= l.composer.top);
  for (const b of l.buttons) check(inside(b), `${what}: "${b.label}" lies outside the window or under the composer: ${JSON.stringify(l)}`);
  check(l.closing && inside(l.closing) && (!l.area || (l.closing.top >= l.area.top && l.closing.bottom <= l.area.bottom + 1)),
    `${what}: its closing actions are out of view: ${JSON.stringify(l)}`);
  const t = await transcriptState(page);
  check(t && t.fromBottom <= 2, `${what}: the transcript left its bottom: ${JSON.stringify(t && { ...t, rows: undefined })}`);
  check(t.clientHeight >= 96, `${what}: the transcript shrank to ${t.clientHeight} px`);
  console.log(`${what}: transcript ${t.clientHeight} px, card area ${l.area?.height} px, composer top ${l.composer?.top} px`);
  return l;
}

for (const [width, height] of [[1280, 800], [800, 600]]) {
  await journey(`cards_in_view_${width}x${height}`, async (ctx) => {
    const { page, model, step, shot } = ctx;
    await connectStandIn(ctx.call, model);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.getByText("Start a conversation").waitFor();
    const input = page.locator(".composer-input");

    step("a conversation long enough to fill the transcript");
    for (let i = 1; i <= 4; i += 1) {
      await model.script(textTurn(`Reply number ${i}. ${"Some words to fill the row. ".repeat(6)}`));
      await input.fill(`Message number ${i}`);
      await page.keyboard.press("Enter");
      await page.getByText(`Reply number ${i}.`).waitFor();
    }

    step("a permission card");
    await model.script([toolTurn("pipe", "bash_exec", { command: "echo hi | tr a-z A-Z" }), textTurn("Shouted it.")]);
    await input.fill("Shout hi");
    await page.keyboard.press("Enter");
    const card = page.getByRole("article", { name: "Permission requested" });
    await card.waitFor();
    await shot("permission-card");
    await expectInView(ctx, ".decision-card-permission", "the permission card");
    for (const part of [1, 2]) {
      await card.getByRole("group", { name: `Decision for part ${part}` }).getByRole("button", { name: "Allow once" }).click();
    }
    await card.waitFor({ state: "detached" });
    await page.getByText("Shouted it.").waitFor();

    step("a question");
    await model.script([
      toolTurn("ask", "ask_user", {
        question: "Which parts should I review?",
        options: [{ label: "Parser" }, { label: "Lexer" }, { label: "Printer" }],
        multiSelect: true,
      }),
      textTurn("Reviewing those."),
    ]);
    await input.fill("Review something");
    await page.keyboard.press("Enter");
    const question = page.getByRole("dialog", { name: "Agent question" });
    await question.waitFor();
    await shot("question-card");
    await expectInView(ctx, ".ask-user-card", "the question");
    await question.getByRole("checkbox", { name: "Parser" }).check();
    await question.getByRole("button", { name: "Send answer" }).click();
    await question.waitFor({ state: "detached" });
    await page.getByText("Reviewing those.").waitFor();
    await shot("answered");
  }, { viewport: { width, height } });
}
