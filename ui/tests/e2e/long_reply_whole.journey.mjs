// A long reply (80 sections of prose, code, a table and, every fifth, a diagram; about 110
// KB streamed as fast as the stand-in can) shows whole once its run has ended: every
// section, its end and every diagram drawn, the view at its bottom. Its speed is the
// long-reply benchmark's (long_reply.bench.mjs), not this journey's.
import { check, connectStandIn, journey, until } from "./kit.mjs";
import { END, longReply } from "./long_reply_text.mjs";

const SECTIONS = 80;

await journey("long_reply_whole", async (ctx) => {
  const { page, model, step, shot } = ctx;
  const { text, deltas } = longReply(SECTIONS, 1);
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();

  step(`the reply streams (${Math.round(text.length / 1024)} KB in ${deltas.length} deltas) and shows whole`);
  await model.script({ route: "chat", openai: [{ role: "assistant" }, ...deltas, { finish: "stop" }] });
  await page.locator(".composer-input").fill("Write the long report.");
  await page.keyboard.press("Enter");
  const reply = page.locator(".transcript .msg-assistant").last();
  await reply.getByText(END).waitFor({ timeout: 60000 });
  await until(async () => (await reply.locator("h2").count()) === SECTIONS, `the ${SECTIONS} sections to show`, { timeoutMs: 30000 });
  await until(async () => (await reply.locator('[data-testid="mermaid-diagram"] svg').count()) === SECTIONS / 5, "every diagram drawn", { timeoutMs: 60000 });
  check((await reply.locator(".code-block").count()) === SECTIONS, "a code block is missing");
  check((await reply.locator("table").count()) === SECTIONS, "a table is missing");
  const fromBottom = await page.evaluate(() => {
    const el = document.querySelector(".transcript");
    return el.scrollHeight - el.scrollTop - el.clientHeight;
  });
  check(fromBottom <= 1, `the view ends ${fromBottom}px above the reply's end`);
  await shot("whole-at-bottom");
});
