// A reply that arrives as a burst of small deltas (3,000 of two characters each, then
// 12,000 several times over): the page keeps drawing while they stream, the Stop button goes
// when the run ends, not when the text has finished revealing, and the reply then shows
// whole. Printed for each: the time from `run_completed` to the whole reply on screen (goal:
// at most 1.5 s), the worst frame while it streams and until a second after it shows whole
// (goal: at most 50 ms) with what the browser says ran in its longest frame, and when Stop
// went; then the worst frame of each 12,000-delta run. Goals are printed, not asserted;
// measure them on a quiet machine.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey } from "./kit.mjs";

const WORDS = ["build", "steps", "cache", "tests", "queue", "shard", "retry", "green", "merge", "notes"];

/** A reply of `count` two-character deltas that begins with `mark`: words, with a paragraph break now and then. */
function burst(count, mark) {
  let text = `${mark} `;
  for (let i = 0; text.length < count * 2; i++) text += WORDS[i % WORDS.length] + (i % 60 === 59 ? ".\n\n" : " ");
  text = text.slice(0, count * 2 - 4) + "END.";
  const deltas = [];
  for (let i = 0; i < text.length; i += 2) deltas.push({ text: text.slice(i, i + 2) });
  return { text, deltas };
}

/** Before any page script: the arrival of each `run_completed` on the event socket. */
function watchRunEnds() {
  window.__runEnds = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (m) => {
        if (typeof m.data !== "string" || !m.data.includes('"run_completed"')) return;
        const arrived = Date.now();
        // One frame, or several sent as one message.
        const message = JSON.parse(m.data);
        const end = (Array.isArray(message) ? message : [message]).find((f) => f?.payload?.event?.type === "run_completed");
        if (!end) return;
        const sent = typeof end.payload.timestamp === "number" ? end.payload.timestamp : null;
        window.__runEnds.push({ arrived, sent });
      });
    }
  };
}

/** How long after the reply shows whole its frames are still timed. */
const SETTLE_MS = 1000;

/** In the page: frame gaps, and when Stop went and the reply showed whole (epoch ms). */
const startProbe = (page, expected, mark) =>
  page.evaluate(([wanted, own, SETTLE_MS]) => {
    const squash = (s) => s.replace(/\s+/g, "");
    const target = squash(wanted);
    const probe = (window.__probe = { frames: [], long: [], firstText: null, stopSeen: false, stopGone: null, whole: null, wholeAt: null, done: false });
    // The browser's account of its long frames: what ran in each and how long its drawing took.
    window.__frameObserver?.disconnect();
    window.__frameObserver = new PerformanceObserver((list) => {
      for (const frame of list.getEntries()) {
        const scripts = [...(frame.scripts ?? [])].sort((a, b) => b.duration - a.duration).slice(0, 3);
        probe.long.push({
          start: frame.startTime,
          duration: Math.round(frame.duration),
          render: Math.round(frame.renderStart ? frame.startTime + frame.duration - frame.renderStart : 0),
          scripts: scripts.map((x) => `${x.invoker || x.name} ${Math.round(x.duration)} ms`),
        });
      }
    });
    try {
      window.__frameObserver.observe({ type: "long-animation-frame" });
    } catch {
      // a browser without the entry type: frames are still timed below
    }
    let last = performance.now();
    const tick = (now) => {
      probe.frames.push({ at: Date.now(), gap: now - last });
      last = now;
      const reply = [...document.querySelectorAll(".transcript .msg-assistant")].at(-1);
      const shown = squash(reply?.textContent ?? "");
      const ours = shown.includes(own);
      if (probe.firstText === null && ours) probe.firstText = Date.now();
      const stop = !!document.querySelector('[aria-label="Stop current run"]');
      if (stop) probe.stopSeen = true;
      else if (probe.stopSeen && probe.stopGone === null) probe.stopGone = Date.now();
      // The frame that shows it whole is painted when the next one begins. The frames go on
      // being timed a while after: the reply, whole on screen, may still be drawn again.
      if (probe.whole === null && ours && shown.includes(target)) probe.whole = -1;
      else if (probe.whole === -1) {
        probe.whole = Date.now();
        probe.wholeAt = now;
      } else if (probe.whole !== null && now - probe.wholeAt >= SETTLE_MS) {
        probe.settledAt = now;
        probe.done = true;
      }
      if (!probe.done) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, [expected, mark, SETTLE_MS]);

await journey("reply_bursts", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await page.addInitScript(watchRunEnds);
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const figures = {};

  const RUNS_OF_12000 = 5;
  const worst12000 = [];
  for (const [run, count] of [3000, ...Array(RUNS_OF_12000).fill(12000)].entries()) {
    step(`a reply of ${count} two-character deltas${count === 12000 ? ` (run ${run} of ${RUNS_OF_12000})` : ""}`);
    const mark = `Burst${count}run${run}`;
    const { text, deltas } = burst(count, mark);
    await model.script({ route: "chat", openai: [...deltas, { finish: "stop" }] });
    await page.evaluate(() => (window.__runEnds.length = 0));
    await startProbe(page, text, mark);
    await input.fill(`Send ${count} deltas`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__probe.done, null, { timeout: 120000 });
    // The account of the last frames comes after them.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    const { probe, runEnds } = await page.evaluate(() => ({ probe: window.__probe, runEnds: window.__runEnds }));
    probe.longest = probe.long.filter((f) => f.start <= probe.settledAt).sort((a, b) => b.duration - a.duration)[0] ?? null;
    check(runEnds.length > 0, "no run_completed reached the page");
    const end = runEnds[0];
    const completed = end.sent ?? end.arrived;
    const streaming = probe.frames.filter((f) => f.at > probe.firstText && f.at <= end.arrived).map((f) => f.gap);
    const all = probe.frames.slice(1).map((f) => f.gap);
    const result = {
      wholeAfterRunCompletedMs: probe.whole - completed,
      wholeAfterItReachedThePageMs: probe.whole - end.arrived,
      runCompletedReachedPageMs: end.sent === null ? null : end.arrived - end.sent,
      stopGoneAfterRunCompletedMs: probe.stopGone - completed,
      worstFrameWhileStreamingMs: Math.round(Math.max(0, ...streaming) * 10) / 10,
      worstFrameMs: Math.round(Math.max(0, ...all) * 10) / 10,
      streamMs: end.arrived - probe.firstText,
    };
    result.longestFrame = probe.longest;
    (figures[count] ??= []).push(result);
    if (count === 12000) worst12000.push(result.worstFrameMs);
    const longest = probe.longest ? `; the browser's longest frame ${probe.longest.duration} ms (drawing ${probe.longest.render} ms; ${probe.longest.scripts.join(", ") || "no script"})` : "";
    console.log(
      `reply_bursts: ${count} deltas: whole ${result.wholeAfterRunCompletedMs} ms after run_completed (goal ≤ 1500 ms; ${result.wholeAfterItReachedThePageMs} ms after it reached the page), ` +
        `worst frame while streaming ${result.worstFrameWhileStreamingMs} ms (goal ≤ 50 ms), worst frame until whole and ${SETTLE_MS} ms after ${result.worstFrameMs} ms (goal ≤ 50 ms)${longest}, ` +
        `Stop gone ${result.stopGoneAfterRunCompletedMs} ms after run_completed, which reached the page after ${result.runCompletedReachedPageMs} ms`,
    );
    check(probe.stopGone !== null && probe.stopGone < probe.whole, `Stop stayed until the reply had finished revealing (${JSON.stringify(result)})`);
    await shot(`burst-${count}-${run}`);
  }
  const over = worst12000.filter((ms) => ms > 50).length;
  console.log(`reply_bursts: worst frame of each 12000-delta run: ${worst12000.join(", ")} ms (goal ≤ 50 ms in each: ${over ? `${over} of ${worst12000.length} over` : "held"})`);
  writeFileSync(join(ctx.dir, "figures.json"), JSON.stringify(figures, null, 2));
});
