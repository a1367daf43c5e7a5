// A long reply whose diagrams are drawn after the reader has scrolled back into it: the
// diagrams above the text in view grow from their source to their picture, and the text
// in view stays where it is. The diagram facility is held back until the reader is there,
// so the pictures always come after the scroll.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const SECTIONS = 16;
const diagram = (i) =>
  `\`\`\`mermaid\ngraph TD\n  A${i}[Start ${i}] --> B${i}[Plan ${i}]\n  B${i} --> C${i}[Build ${i}]\n  C${i} --> D${i}[Test ${i}]\n  D${i} --> E${i}[Ship ${i}]\n\`\`\`\n\n`;
const section = (i) =>
  `## Section ${i}\n\nThe work of part ${i} goes through its steps one after another.\n\n${diagram(i)}` +
  `Each step of part ${i} waits for the one before it, so the order matters.\n\n`;
const REPLY = Array.from({ length: SECTIONS }, (_, i) => section(i + 1)).join("") + "End of the plan.";

/** Where the heading of `name` is, from the top of the transcript's view. */
const headingTop = (page, name) =>
  page.evaluate((wanted) => {
    const list = document.querySelector(".transcript");
    const heading = [...list.querySelectorAll("h2")].find((h) => h.textContent === wanted);
    return heading ? heading.getBoundingClientRect().top - list.getBoundingClientRect().top : null;
  }, name);

await journey("diagrams_in_view", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/mermaid\.core-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);

  step("a long reply with a diagram in every section, shown whole while the diagrams still wait");
  await model.script({ route: "chat", openai: [{ role: "assistant" }, ...REPLY.match(/[\s\S]{1,200}/g).map((text) => ({ text })), { finish: "stop" }] });
  await page.locator(".composer-input").fill("Plan the work, with a diagram per part.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "End of the plan." }).waitFor();
  check((await page.locator(".transcript .mermaid-source").count()) === SECTIONS, "the diagrams do not wait as their source");

  step("scroll back so that a heading below several diagrams is near the top of the view");
  const target = "Section 9";
  // By the wheel, as a reader scrolls: the list takes a scroll of its own back to the bottom.
  const box = await page.locator(".transcript").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 20; i++) {
    const top = await headingTop(page, target);
    if (top !== null && Math.abs(top - 60) <= 30) break;
    await page.mouse.wheel(0, top === null ? -600 : Math.max(-2000, Math.min(2000, top - 60)));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }
  // The list notes what is under the eye in the frame after a scroll.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const before = await headingTop(page, target);
  const height = await page.evaluate(() => document.querySelector(".transcript").scrollHeight);
  check(before !== null && before >= 0 && before < box.height / 2, `the heading is ${before}px from the top of the view`);
  await shot("scrolled-back-sources");

  step("the diagrams are drawn: the heading in view stays where it was");
  release();
  await until(async () => (await page.locator('.transcript [data-testid="mermaid-diagram"] svg').count()) === SECTIONS, "every diagram drawn", {
    timeoutMs: 30000,
  });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const grown = (await page.evaluate(() => document.querySelector(".transcript").scrollHeight)) - height;
  const after = await headingTop(page, target);
  console.log(`diagrams_in_view: the reply grew by ${grown}px as its diagrams were drawn; the heading in view moved ${after - before}px`);
  check(Math.abs(grown) > 300, `the diagrams changed the reply's height by ${grown}px only`);
  check(Math.abs(after - before) <= 3, `the heading in view moved by ${after - before}px`);
  await shot("drawn-heading-in-place");
});
