// What the page asks of the native side for one turn of the conversation, and that runs
// which end faster than the page's answers leave no pile of requests behind: each change is
// asked about once.
import WebSocket from "ws";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const TURNS = Number(process.env.VEXA_E2E_TURNS ?? 1000);
const CATCH_UP_MS = 180_000;

/** The page's bridge calls: every one asked for, and those still waiting for an answer. */
function watchRequests(page) {
  const asked = [];
  const open = new Set();
  const name = (r) => decodeURIComponent(r.url().split("/ipc/")[1].split("?")[0]);
  const isCall = (r) => r.url().includes("/ipc/") && r.method() === "POST";
  page.on("request", (r) => {
    if (!isCall(r)) return;
    asked.push(name(r));
    open.add(r);
  });
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  const counts = (from) => {
    const c = {};
    for (const n of asked.slice(from)) c[n] = (c[n] ?? 0) + 1;
    return c;
  };
  return { asked, open, counts };
}

/** The event socket of the bridge, seen from here: waits for a run's end. */
async function runEnds(url) {
  const parsed = new URL(url);
  const token = parsed.searchParams.get("token");
  const socket = new WebSocket(`ws://${parsed.host}/ipc/events`, ["vexa-bridge", `vexa-token.${token}`]);
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  const ended = new Set();
  const waiting = new Map();
  socket.on("message", (data) => {
    // One frame, or several sent as one message.
    const message = JSON.parse(String(data));
    for (const frame of Array.isArray(message) ? message : [message]) {
      const type = frame.kind === "event" && frame.event === "assistant://event" ? frame.payload?.event?.type : null;
      if (type !== "run_completed" && type !== "run_failed" && type !== "run_cancelled") continue;
      const id = frame.payload.event.payload?.run?.id;
      ended.add(id);
      waiting.get(id)?.();
    }
  });
  return {
    ended: (id) => (ended.has(id) ? Promise.resolve() : new Promise((resolve) => waiting.set(id, resolve))),
    close: () => socket.close(),
  };
}

await journey("requests_per_turn", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const connection = await connectStandIn(call, model);
  const requests = watchRequests(page);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const stop = page.getByRole("button", { name: "Stop current run" });

  step("turns typed in the page, each counted from its send to the next");
  const perTurn = [];
  for (let i = 1; i <= 4; i += 1) {
    await model.script({ route: "chat", openai: [{ text: `Reply number ${i}.` }] });
    const from = requests.asked.length;
    await input.fill(`Message number ${i}`);
    await page.keyboard.press("Enter");
    await page.getByText(`Reply number ${i}.`).waitFor();
    await stop.waitFor({ state: "hidden" });
    // The run's end is answered by a read of the workspace; wait for it and for every answer.
    // The first turn's new session is read once more after that read, so a busy machine can
    // show a moment with nothing open before it: wait for that read too.
    const settled = () => {
      const c = requests.counts(from);
      const firstRead = i > 1 || (c.assistant_load_session_messages_page && c.assistant_list_runs);
      return c.workspace_get_snapshot && firstRead && requests.open.size === 0;
    };
    await until(settled, `turn ${i} to settle`);
    perTurn.push(requests.counts(from));
  }
  await shot("turns");
  perTurn.forEach((c, i) => console.log(`requests_per_turn: turn ${i + 1}: ${Object.values(c).reduce((a, b) => a + b, 0)} requests ${JSON.stringify(c)}`));
  // The first turn creates the session and mounts the decision cards, which read once.
  for (const [i, c] of perTurn.entries()) {
    const once = (command) => check((c[command] ?? 0) <= 1, `turn ${i + 1} asked ${command} ${c[command]} times: ${JSON.stringify(c)}`);
    ["workspace_mark_opened", "get_mcp_servers", "assistant_send_message", "provider_connection_list"].forEach(once);
    // One read for the run's end; the page's five-second poll may fall into the turn too.
    check((c.workspace_get_snapshot ?? 0) <= 2, `turn ${i + 1} read the snapshot ${c.workspace_get_snapshot} times`);
    if (i === 0) continue;
    for (const command of ["assistant_load_session_messages_page", "assistant_list_runs", "list_pending_permission_requests", "list_pending_path_grant_requests"])
      check(!c[command], `turn ${i + 1} asked ${command} again although the events brought the turn: ${JSON.stringify(c)}`);
  }

  step(`${TURNS} turns driven through the bridge while the page shows the workspace`);
  const workspaceId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  const { session } = await call("workspace_get_or_create_session", { workspaceId });
  const events = await runEnds(ctx.vexa.url);
  const from = requests.asked.length;
  let mostOpen = 0;
  const sampler = setInterval(() => (mostOpen = Math.max(mostOpen, requests.open.size)), 5);
  try {
    for (let i = 1; i <= TURNS; i += 1) {
      const sent = await call("assistant_send_message", { sessionId: session.id, message: `Bridge turn ${i}`, connectionId: connection.id, images: [] });
      check(sent.run?.id, `turn ${i} started no run: ${JSON.stringify(sent)}`);
      await events.ended(sent.run.id);
    }
  } finally {
    clearInterval(sampler);
    events.close();
  }
  // The page takes in a thousand turns' events at the pace of the machine: the limit only
  // tells a page that never shows the last one.
  const lastTurn = page.getByText(`Bridge turn ${TURNS}`, { exact: true }).first();
  await lastTurn.waitFor({ timeout: CATCH_UP_MS });
  const asked = requests.asked.length - from;
  const openAtReload = requests.open.size;
  console.log(
    `requests_per_turn: ${TURNS} bridge turns: the page asked ${asked} requests (${(asked / TURNS).toFixed(2)} per turn), at most ${mostOpen} open at once, ${openAtReload} open at the reload: ${JSON.stringify(requests.counts(from))}`,
  );
  await shot("after-bridge-turns");
  check(openAtReload <= 6, `${openAtReload} requests were still waiting at the reload`);
  await page.reload();
  await lastTurn.waitFor({ timeout: CATCH_UP_MS });
  await shot("reloaded");
});
