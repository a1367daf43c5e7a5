// A decision card or a question keeps the conversation in view: when a card appears the
// transcript still follows its bottom and shows its newest rows, the card shows its header
// and its first buttons at once, and every button it shows lies inside the window and above
// the composer, its closing row included, at 1280×800 as at 800×600.
import { check, connectStandIn, journey, transcriptState, until } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }] });

/**
 * Where the card's parts, the composer and the transcript lie. A tall card scrolls in its
 * own area: the buttons it shows lie in that area; those it scrolled away are not counted,
 * but its closing row (the last row of buttons) always shows.
 */
async function layout(page, card) {
  return page.evaluate((selector) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: Math.round(r.top), bottom: Math.round(r.bottom), height: Math.round(r.height) };
    };
    // Whether the element is the topmost thing at its own centre.
    const onTop = (el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === el || el.contains(hit));
    };
    const cardEl = document.querySelector(selector);
    const composer = document.querySelector(".composer");
    const transcript = document.querySelector(".transcript");
    const area = cardEl?.closest(".decision-area");
    const shown = area ? box(area) : null;
    const buttons = cardEl ? [...cardEl.querySelectorAll("button")].filter((b) => b.offsetParent) : [];
    const rows = cardEl ? [...cardEl.querySelectorAll(".decision-footer, .decision-buttons")] : [];
    const closing = rows.at(-1);
    const header = cardEl?.querySelector(".decision-head");
    const firstChoice = cardEl?.querySelector(".decision-buttons button, .ask-user-option input");
    return {
      window: window.innerHeight,
      composer: composer ? box(composer) : null,
      transcript: transcript ? box(transcript) : null,
      area: shown,
      closing: closing ? box(closing) : null,
      headerOnTop: !!header && onTop(header),
      firstChoiceOnTop: !!firstChoice && onTop(firstChoice),
      buttons: buttons
        .map((b) => ({ label: b.textContent.trim(), ...box(b) }))
        .filter((b) => !shown || (b.bottom > shown.top && b.top < shown.bottom)),
    };
  }, card);
}

async function expectInView(ctx, card, what) {
  const { page } = ctx;
  // Let the layout settle: the card's own height, the area's scroll, the transcript following it.
  let previous = null;
  await until(async () => {
    const now = JSON.stringify([await layout(page, card), await transcriptState(page)]);
    const settled = now === previous;
    previous = now;
    return settled && JSON.parse(now)[0].buttons.length > 0;
  }, `${what}: the layout to settle`);
  const l = await layout(page, card);
  const detail = JSON.stringify(l);
  const inside = (b) => b.top >= 0 && b.bottom <= l.window && (!l.composer || b.bottom <= l.composer.top);
  for (const b of l.buttons) check(inside(b), `${what}: "${b.label}" lies outside the window or under the composer: ${detail}`);
  check(l.closing && inside(l.closing) && (!l.area || (l.closing.top >= l.area.top && l.closing.bottom <= l.area.bottom + 1)),
    `${what}: its closing row is out of view: ${detail}`);
  check(l.headerOnTop, `${what}: its header is hidden: ${detail}`);
  check(l.firstChoiceOnTop, `${what}: its first choice is hidden: ${detail}`);
  const t = await transcriptState(page);
  check(t && t.fromBottom <= 2, `${what}: the transcript left its bottom: ${JSON.stringify(t && { ...t, rows: undefined })}`);
  check(t.clientHeight >= 96, `${what}: the transcript shrank to ${t.clientHeight} px`);
  const newest = t.rows.reduce((a, r) => (r.bottom > a.bottom ? r : a), t.rows[0]);
  check(newest && newest.top < t.clientHeight && newest.bottom > 0, `${what}: the newest row is out of view: ${JSON.stringify(t.rows)}`);
  console.log(`${what}: transcript ${t.clientHeight} px, card area ${l.area?.height} px, composer top ${l.composer?.top} px`);
}

/**
 * Only the user's own hand takes the transcript off its bottom: a move that is not theirs
 * (here a script's, as the browser's own clamps of a list that shrank and grew again) is
 * taken back, and the wheel still leaves the bottom.
 */
async function expectFollowHeld(page, what) {
  const settle = () => page.evaluate(() => new Promise((done) => {
    let n = 10;
    const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  }));
  await page.evaluate(() => {
    const el = document.querySelector(".transcript");
    el.scrollTop -= 40;
  });
  await until(async () => (await transcriptState(page)).fromBottom <= 2, `${what}: a move that was not the user's to be taken back`);
  const box = await page.locator(".transcript").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -120);
  await until(async () => (await transcriptState(page)).fromBottom > 40, `${what}: the wheel to leave the bottom`);
  await settle();
  check((await transcriptState(page)).fromBottom > 40, `${what}: the transcript went back to its bottom after the user's wheel`);
  await page.mouse.wheel(0, 2000);
  await until(async () => (await transcriptState(page)).fromBottom <= 2, `${what}: the wheel to bring the bottom back`);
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
    await shot("conversation");

    step("a permission card of two parts");
    await model.script([toolTurn("pipe", "bash_exec", { command: "echo hi | tr a-z A-Z" }), textTurn("Shouted it.")]);
    await input.fill("Shout hi");
    await page.keyboard.press("Enter");
    const card = page.getByRole("article", { name: "Permission requested" });
    await card.waitFor();
    await expectInView(ctx, ".decision-card-permission", "the permission card");
    await shot("permission-card");
    await expectFollowHeld(page, "the permission card");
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
    await expectInView(ctx, ".ask-user-card", "the question");
    await shot("question-card");
    await question.getByRole("checkbox", { name: "Parser" }).check();
    await question.getByRole("button", { name: "Send answer" }).click();
    await question.waitFor({ state: "detached" });
    await page.getByText("Reviewing those.").waitFor();
    // The reply's row reports its streamed height at most every 250 ms: wait for it to settle.
    await until(async () => (await transcriptState(page)).fromBottom <= 2, "after the answer the transcript to be at its bottom");
    await shot("answered");
  }, { viewport: { width, height } });
}
