// A session of 2,000 messages: the page opens at the bottom, scrolling up loads older pages
// while the first visible row stays where it was, and a streamed reply keeps the view at
// the bottom.
import { check, connectStandIn, journey, seedHistories, sleep, transcriptState } from "./kit.mjs";

await journey("long_history", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  step("seed a session of 2,000 messages");
  const [seeded] = await seedHistories(ctx, [2000]);

  step("open the workspace: the view starts at the newest message");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${new URL(ctx.vexa.url).origin}/workspace/${seeded.workspaceId}`);
  await page.locator(".transcript .msg", { hasText: "#2000 " }).waitFor();
  await sleep(300);
  let state = await transcriptState(page);
  check(state.fromBottom <= 1, `the transcript opens ${state.fromBottom}px above its bottom`);
  check(state.rows.some((r) => r.label === 2000 && r.bottom <= state.clientHeight + 1), "the newest message is in view");
  check(state.rows.every((r) => r.label === null || r.label > 1900), "only the newest page is loaded at first");
  await page.getByText("2000 msgs").waitFor();
  await shot("opened-at-bottom");

  step("scroll up: older pages load and the first visible row stays still");
  // Every frame, where each mounted row is; a prepended page shows as a jump of the height.
  await page.evaluate(() => {
    const frames = (window.__frames = []);
    // The wheel's own scrolling since the last frame, so it is not taken for a jump.
    let wheel = 0;
    document.querySelector(".transcript").addEventListener("wheel", (e) => (wheel += Math.abs(e.deltaY)), { passive: true });
    const tick = () => {
      const el = document.querySelector(".transcript");
      if (el) {
        const top = el.getBoundingClientRect().top;
        const rows = {};
        let first = null;
        for (const row of el.querySelectorAll(".mvl-item")) {
          const m = /#(\d+)/.exec(row.textContent ?? "");
          if (!m) continue;
          const r = row.getBoundingClientRect();
          rows[m[1]] = r.top - top;
          if (first === null && r.bottom > top) first = m[1];
        }
        frames.push({ height: el.scrollHeight, first, rows, wheel });
        wheel = 0;
      }
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const box = await page.locator(".transcript").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  let shots = 0;
  for (let attempt = 0; attempt < 300; attempt++) {
    await page.mouse.wheel(0, -400);
    await sleep(40);
    const loaded = await page.evaluate(() => new Set(window.__frames.map((f) => f.height)).size);
    if (loaded > 1 && !shots++) await shot("older-page-loaded");
    const labels = (await transcriptState(page)).rows.map((r) => r.label).filter((l) => l !== null);
    if (Math.min(...labels) < 1700) break;
  }
  await sleep(500);
  const jumps = await page.evaluate(() => {
    window.__stopFrames = true;
    const out = [];
    const f = window.__frames;
    for (let i = 1; i < f.length; i++) {
      if (f[i].height - f[i - 1].height < 2000 || f[i - 1].first === null) continue;
      const label = f[i - 1].first;
      const after = f[i].rows[label];
      // A wheel step dispatched just before a frame may scroll in the frame after it.
      const wheeled = f[i].wheel + f[i - 1].wheel;
      out.push({ label, added: f[i].height - f[i - 1].height, wheeled, moved: after === undefined ? null : after - f[i - 1].rows[label] });
    }
    return out;
  });
  console.log(`long_history: older pages arrived ${jumps.length} times; the first visible row moved ${jumps.map((j) => `${j.moved?.toFixed(0)}px (+${j.added}px above)`).join(", ")}`);
  check(jumps.length >= 3, `scrolling up loaded ${jumps.length} older pages`);
  for (const j of jumps) {
    // The wheel's scrolling in those frames may pass with the page; the page's own height
    // must not, and the frame must not show rows of the old offset (the row would be missing).
    check(
      j.moved !== null && Math.abs(j.moved) <= 60 + j.wheeled,
      `row #${j.label} moved by ${j.moved}px when ${j.added}px were put in above it (the wheel scrolled ${j.wheeled}px)`,
    );
  }
  const settled = await transcriptState(page);
  await sleep(600);
  const later = await transcriptState(page);
  const same = later.rows.find((r) => r.label === settled.firstVisible.label);
  check(same && Math.abs(same.top - settled.firstVisible.top) <= 1, "the first visible row drifts while rows above it are measured");
  state = await transcriptState(page);
  check(state.mounted <= 100, `${state.mounted} rows are mounted`);
  await shot("scrolled-up");

  step("send a message: the view jumps to the bottom and follows the streamed reply");
  const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of a long streamed reply.\n\n`);
  const reply = { route: "chat", openai: [{ role: "assistant" }, ...lines.map((text) => ({ text })), { finish: "stop" }], chunk_delay_ms: 50 };
  await model.reset();
  // A history this long is compacted before the run: the summary takes the first answer.
  await model.script([reply, reply]);
  await page.locator(".composer-input").fill("Stream a long reply, please.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-user", { hasText: "Stream a long reply, please." }).waitFor();
  const samples = [];
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const s = await transcriptState(page);
    samples.push(s.fromBottom);
    if (await page.getByText("Line 60 of a long streamed reply.").isVisible()) break;
    await sleep(100);
  }
  await shot("streaming-at-bottom");
  await sleep(500);
  state = await transcriptState(page);
  const worst = Math.max(...samples.slice(5));
  console.log(`long_history: distance from the bottom while streaming: worst ${worst}px over ${samples.length} samples`);
  // A streaming row is measured at most every 250 ms, so the newest lines may sit below the
  // view for that long; the list must stay within its own near-bottom distance meanwhile.
  check(worst < 180, `the view fell ${worst}px behind the bottom while the reply streamed`);
  check(state.fromBottom <= 1, `the reply ends ${state.fromBottom}px above the bottom`);
  await shot("reply-done");
});
