// A conversation of 1,000 messages opened by its address in a tab of its own: the page opens
// at the newest message with only the newest page loaded, and counts them all. How fast is
// the long-conversation benchmark's (long_conversation.bench.mjs), not this journey's.
import { check, connectStandIn, journey, seedHistories, sleep, transcriptState } from "./kit.mjs";

const MESSAGES = 1000;

await journey("long_conversation", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  const [seeded] = await seedHistories(ctx, [MESSAGES]);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);

  step("opened by its address: the newest message is in view");
  const address = `${new URL(ctx.vexa.url).origin}/workspace/${encodeURIComponent(seeded.workspaceId)}`;
  await page.goto(address);
  await page.locator(".transcript .msg", { hasText: `#${MESSAGES} ` }).waitFor();
  await page.getByText(`${MESSAGES} msgs`).waitFor();
  await sleep(300);
  const state = await transcriptState(page);
  check(state.fromBottom <= 1, `the transcript opens ${state.fromBottom}px above its bottom`);
  check(state.rows.some((r) => r.label === MESSAGES && r.bottom <= state.clientHeight + 1), "the newest message is not in view");
  check(state.rows.every((r) => r.label === null || r.label > MESSAGES - 100), "more than the newest page is loaded");
  await shot("opened-by-address");
});
