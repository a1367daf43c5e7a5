// The header's Stop follows the run itself: it shows as the run starts and goes as it ends,
// for a short run as for a long one, and a stopped run's button stays in its stopping state
// until the run has ended. The page's clock notes when each run event arrived and when the
// button came and went; the figures are printed, the journey asserts only that it did.
import { check, connectStandIn, journey, until } from "./kit.mjs";

// Notes the arrival of each run event on the page's event socket and every change of the
// Stop button, both on the page's clock.
function watchRuns() {
  window.__runLog = [];
  const note = (what) => window.__runLog.push({ what, at: performance.now() });
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (m) => {
        try {
          // One frame, or several sent as one message.
          const message = JSON.parse(m.data);
          for (const frame of Array.isArray(message) ? message : [message]) {
            const type = frame?.payload?.event?.type;
            if (frame?.event === "assistant://event" && /^run_/.test(type ?? "")) note(type);
          }
        } catch {
          // not ours
        }
      });
    }
  };
  let shown = false;
  const look = () => {
    const now = !!document.querySelector('button[aria-label="Stop current run"]');
    if (now !== shown) note(now ? "stop_shown" : "stop_gone");
    shown = now;
  };
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, attributes: true });
  });
}

const readLog = (page) => page.evaluate(() => window.__runLog.slice());
const clearLog = (page) => page.evaluate(() => void (window.__runLog.length = 0));

/** Milliseconds from the first `from` event to the first `to` change after it. */
function gap(log, from, to) {
  const start = log.find((e) => e.what === from);
  const end = start && log.find((e) => e.what === to && e.at >= start.at);
  return start && end ? Math.round(end.at - start.at) : null;
}

await journey("run_controls", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.addInitScript(watchRuns);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const stop = page.getByRole("button", { name: "Stop current run" });

  // A short run and a longer one: each reply is spread over its writes.
  for (const [label, delay] of [["short", 150], ["long", 900]]) {
    step(`a ${label} run shows Stop while it runs and not after`);
    await clearLog(page);
    await model.script({
      route: "chat",
      openai: [{ role: "assistant" }, { text: `A ${label} answer` }, { text: " comes in parts" }, { finish: "stop" }],
      chunk_delay_ms: delay,
    });
    await input.fill(`Give a ${label} answer`);
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-assistant", { hasText: `A ${label} answer comes in parts` }).waitFor();
    await stop.waitFor({ state: "detached" });
    await until(async () => (await readLog(page)).some((e) => e.what === "stop_gone"), "the page to note Stop gone");
    const log = await readLog(page);
    const appeared = gap(log, "run_started", "stop_shown") ?? gap(log, "run_queued", "stop_shown");
    const went = gap(log, "run_completed", "stop_gone");
    console.log(`run_controls: ${label} run: Stop shown ${appeared} ms after run_started, gone ${went} ms after run_completed`);
    check(log.some((e) => e.what === "stop_shown"), `Stop never showed during the ${label} run: ${JSON.stringify(log)}`);
    check(log.some((e) => e.what === "stop_gone"), `Stop stayed after the ${label} run: ${JSON.stringify(log)}`);
    await shot(`${label}-run-done`);
  }

  step("a stopped run keeps its button in the stopping state until it has ended");
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: "Working for a while" }, { text: " and more" }, { finish: "stop" }],
    stall_after: 2,
    hold: "stopped-run",
  });
  await input.fill("Work for a while");
  await page.keyboard.press("Enter");
  await page.getByText("Working for a while").waitFor();
  await stop.waitFor();
  await shot("running");
  await stop.click();
  // Stopping until the run has ended, or already gone: read at one instant.
  await until(
    () => page.evaluate(() => {
      const button = document.querySelector('button[aria-label="Stop current run"]');
      return !button || (button.title === "Stopping…" && button.disabled);
    }),
    "the stopping state",
  );
  await stop.waitFor({ state: "detached" });
  const [workspace] = await ctx.call("workspace_list");
  const snapshot = await ctx.call("workspace_get_snapshot", { workspaceId: workspace.id, options: { includeSessionPayload: false } });
  const runs = await ctx.call("assistant_list_runs", { sessionId: snapshot.session.id });
  check(runs.some((r) => r.status === "cancelled"), `no run was cancelled: ${runs.map((r) => r.status)}`);
  await shot("stopped");
  await model.release("stopped-run");
});
