// Benchmark (not a journey: the tests do not run it): a long reply in the page. 80 sections of
// prose, 20-line code, a 10-row table and, every fifth, a diagram (about 113 KB, streamed as
// the stand-in sends it, as fast as it can) are timed in the browser: the worst frame and the
// frames over 50 ms from the first text until a second after the reply shows whole, and when
// it shows whole after the app's own `run_completed`; beside them, how long `curl -sN` takes
// to read the same stream. Printed as ratios against the goals (worst frame 200 ms, whole
// 1.5 s after `run_completed`): at most 1 meets it.
//
//   VEXA_E2E_BIN=build/vexa node ui/tests/e2e/long_reply.bench.mjs [--sections N] [--runs N]
//     [--trace FILE] (a Chromium trace of the last run, for chrome://tracing or Perfetto)
//     [--cpu-slowdown N] (the page's CPU N times slower, as on a loaded or small machine)
//     [--no-diagrams] (the same reply without its diagrams)
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey } from "./kit.mjs";
import { END, longReply } from "./long_reply_text.mjs";

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const SECTIONS = Number(arg("sections", 80));
const RUNS = Number(arg("runs", 3));
const TRACE = arg("trace", null);
const SLOWDOWN = Number(arg("cpu-slowdown", 1));
const DIAGRAMS = !process.argv.includes("--no-diagrams");
const WORST_FRAME_GOAL_MS = 200;
const WHOLE_GOAL_MS = 1500;
const SETTLE_MS = 1000;

/** Before any page script: the arrival of each `run_completed` and the app's own time of it. */
function watchRunEnds() {
  window.__runEnds = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (m) => {
        if (typeof m.data !== "string" || !m.data.includes('"run_completed"')) return;
        const arrived = Date.now();
        const message = JSON.parse(m.data);
        const end = (Array.isArray(message) ? message : [message]).find((f) => f?.payload?.event?.type === "run_completed");
        if (!end) return;
        window.__runEnds.push({ arrived, sent: typeof end.payload.timestamp === "number" ? end.payload.timestamp : null });
        performance.mark("run_completed");
      });
    }
  };
}

/** In the page: every frame's gap, when the first text showed and when the reply showed whole. */
const startProbe = (page, sections) =>
  page.evaluate(
    ([END, sections, SETTLE_MS]) => {
      const probe = (window.__probe = { frames: [], firstText: null, whole: null, wholeAt: null, done: false, nodes: 0 });
      let last = performance.now();
      const tick = (now) => {
        probe.frames.push({ at: Date.now(), gap: now - last });
        last = now;
        // Looked at cheaply: the reply's last block, not its whole text, every frame.
        const reply = [...document.querySelectorAll(".transcript .msg-assistant")].at(-1);
        const tail = reply?.querySelector(".markdown:last-of-type")?.lastElementChild?.textContent ?? "";
        if (probe.firstText === null && reply?.querySelector(".markdown h2")) {
          probe.firstText = Date.now();
          performance.mark("first text");
        }
        // The frame that shows it whole is painted when the next one begins.
        if (probe.whole === null && tail.includes(END) && reply.querySelectorAll("h2").length === sections) probe.whole = -1;
        else if (probe.whole === -1) {
          probe.whole = Date.now();
          probe.wholeAt = now;
          performance.mark("whole");
        } else if (probe.whole !== null && now - probe.wholeAt >= SETTLE_MS) {
          probe.nodes = reply.querySelectorAll("*").length;
          probe.done = true;
        }
        if (!probe.done) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    [END, sections, SETTLE_MS],
  );

/** Milliseconds `curl -sN` takes to read the stand-in's answer to one scripted chat request. */
function curlRead(model) {
  const started = process.hrtime.bigint();
  const run = spawnSync("curl", ["-sN", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "-d", '{"model":"stand-in-model","stream":true,"messages":[]}', `${model.baseUrl}/chat/completions`]);
  if (run.error || run.status !== 0) return null;
  return Number(process.hrtime.bigint() - started) / 1e6;
}

/** Starts a Chromium trace of the page; the function it gives ends it and writes `file`. */
async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  await cdp.send("Tracing.start", {
    categories: "devtools.timeline,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.frame,v8.execute,blink.user_timing,disabled-by-default-v8.cpu_profiler",
    transferMode: "ReportEvents",
  });
  return async (file) => {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    writeFileSync(file, JSON.stringify({ traceEvents: events }));
    await cdp.detach();
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const round = (ms) => Math.round(ms);

await journey("long_reply", async (ctx) => {
  const { page, model, step } = ctx;
  const replies = Array.from({ length: RUNS }, (_, run) => longReply(SECTIONS, run + 1, { diagrams: DIAGRAMS }));
  const scriptOf = ({ deltas }) => ({ route: "chat", openai: [{ role: "assistant" }, ...deltas, { finish: "stop" }] });
  const { text, deltas } = replies[0];
  step(`${SECTIONS} sections, ${Math.round(text.length / 1024)} KB in ${deltas.length} deltas; ${RUNS} runs`);

  const curl = [];
  for (let i = 0; i < RUNS; i++) {
    await model.script(scriptOf(replies[i]));
    const ms = curlRead(model);
    if (ms !== null) curl.push(ms);
  }
  await model.reset();

  await page.addInitScript(watchRunEnds);
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  if (SLOWDOWN > 1) await (await page.context().newCDPSession(page)).send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });
  const runs = [];
  for (let run = 0; run < RUNS; run++) {
    // Each run in a fresh conversation, so the one before does not share its frames.
    if (run > 0) {
      await page.locator(".composer-input").fill("/clear");
      await page.keyboard.press("Enter");
      await page.getByText("Start a conversation").waitFor();
    }
    await model.script(scriptOf(replies[run]));
    await page.evaluate(() => (window.__runEnds.length = 0));
    const endTrace = TRACE && run === RUNS - 1 ? await startTrace(page) : null;
    await startProbe(page, SECTIONS);
    await page.locator(".composer-input").fill(`Write the long report (run ${run + 1}).`);
    const sentAt = Date.now();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__probe.done, null, { timeout: 180000, polling: 200 });
    if (endTrace) await endTrace(TRACE);
    const { probe, runEnds } = await page.evaluate(() => ({ probe: window.__probe, runEnds: window.__runEnds }));
    check(runEnds.length > 0, "no run_completed reached the page");
    const completed = runEnds[0].sent ?? runEnds[0].arrived;
    const gaps = probe.frames.filter((f) => f.at > probe.firstText).map((f) => f.gap);
    runs.push({
      worstFrameMs: Math.max(...gaps),
      framesOver50: gaps.filter((g) => g > 50).length,
      wholeAfterRunCompletedMs: probe.whole - completed,
      // The app's own time: from the message sent to its `run_completed`.
      runCompletedMs: completed - sentAt,
      // How long after the app sent its `run_completed` the page took it in, and the first text after the send.
      runCompletedReachedPageMs: runEnds[0].arrived - completed,
      firstTextMs: probe.firstText - sentAt,
      nodes: probe.nodes,
    });
    step(`run ${run + 1}: ${JSON.stringify(runs.at(-1), (k, v) => (typeof v === "number" ? round(v) : v))}`);
  }

  const worst = median(runs.map((r) => r.worstFrameMs));
  const whole = median(runs.map((r) => r.wholeAfterRunCompletedMs));
  const figures = {
    sections: SECTIONS,
    bytes: text.length,
    deltas: deltas.length,
    runs,
    medians: {
      worstFrameMs: worst,
      framesOver50: median(runs.map((r) => r.framesOver50)),
      wholeAfterRunCompletedMs: whole,
      runCompletedMs: median(runs.map((r) => r.runCompletedMs)),
      curlReadMs: curl.length ? median(curl) : null,
    },
  };
  writeFileSync(join(ctx.dir, "figures.json"), JSON.stringify(figures, null, 2));
  const m = figures.medians;
  console.log(
    `long_reply: ${SECTIONS} sections (${Math.round(text.length / 1024)} KB, ${deltas.length} deltas${SLOWDOWN > 1 ? `, CPU ${SLOWDOWN}× slower` : ""}), median of ${RUNS}: ` +
      `worst frame ${round(worst)} ms (ratio ${(worst / WORST_FRAME_GOAL_MS).toFixed(2)} of ${WORST_FRAME_GOAL_MS} ms), ` +
      `${m.framesOver50} frames over 50 ms, whole ${round(whole)} ms after run_completed (ratio ${(whole / WHOLE_GOAL_MS).toFixed(2)} of ${WHOLE_GOAL_MS} ms); ` +
      `the app's run_completed ${round(m.runCompletedMs)} ms after the message was sent; curl -sN reads the same stream in ${m.curlReadMs === null ? "n/a" : `${round(m.curlReadMs)} ms`}`,
  );
  const first = runs[0];
  console.log(
    `long_reply: the first run, in a page that had shown no reply yet: worst frame ${round(first.worstFrameMs)} ms (ratio ${(first.worstFrameMs / WORST_FRAME_GOAL_MS).toFixed(2)}), ` +
      `${first.framesOver50} frames over 50 ms, whole ${round(first.wholeAfterRunCompletedMs)} ms after run_completed (ratio ${(first.wholeAfterRunCompletedMs / WHOLE_GOAL_MS).toFixed(2)})`,
  );
});
