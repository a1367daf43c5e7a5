// The event socket drops in the middle of a streamed reply and stays down while the run
// finishes: once it is back, the page reads again what it shows and has the finished
// reply, with no run left "streaming". Then it drops and comes back while a reply still
// streams: what the page read and what its new socket brought join without a hole.
import { check, connectStandIn, journey, until } from "./kit.mjs";

/** Passes the page's event socket through, and can drop it and keep it down. */
async function socketSwitch(page) {
  let current = null;
  let down = false;
  let opened = 0;
  await page.routeWebSocket(/\/ipc\/events(\?|$)/, (ws) => {
    if (down) {
      ws.close({ code: 1011, reason: "down" });
      return;
    }
    opened += 1;
    ws.connectToServer();
    current = ws;
  });
  return {
    opened: () => opened,
    async drop() {
      down = true;
      await current?.close({ code: 1011, reason: "dropped" });
      current = null;
    },
    restore() {
      down = false;
    },
  };
}

await journey("reconnect", async (ctx) => {
  const { page, model, step, shot } = ctx;
  const socket = await socketSwitch(page);
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");

  step("a reply streams, held halfway");
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: "First half of the answer, " }, { text: "and the second half, written while the page heard nothing." }, { finish: "stop" }],
    stall_after: 2,
    hold: "second-half",
  });
  await input.fill("Tell me in two halves");
  await page.keyboard.press("Enter");
  await page.getByText("First half of the answer,").waitFor();
  await until(async () => (await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the composer to say the agent works");
  await shot("streaming");

  step("the event socket drops; the run finishes while it is down");
  await socket.drop();
  await model.release("second-half");
  const [workspace] = await ctx.call("workspace_list");
  const { session } = await ctx.call("workspace_get_or_create_session", { workspaceId: workspace.id });
  await until(async () => (await ctx.call("assistant_list_runs", { sessionId: session.id })).every((r) => r.status === "completed"), "the run to complete natively");
  check((await page.getByText("written while the page heard nothing").count()) === 0, "the page heard the end of the reply through a dropped socket");
  await shot("socket-down");

  step("the socket comes back: the page reads again and shows the finished reply");
  const before = socket.opened();
  socket.restore();
  await until(() => socket.opened() > before, "the page to open its event socket again", { timeoutMs: 20000 });
  await page.locator(".transcript .msg-assistant", { hasText: "written while the page heard nothing." }).waitFor();
  await until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the session to stop streaming");
  await until(async () => (await page.locator(".running-indicator").count()) === 0, "the running indicator to go");
  await until(async () => (await page.getByRole("button", { name: "Stop current run" }).count()) === 0, "the stop button to go");
  check((await page.locator(".fleet-summary").innerText()).includes("0 running"), "the fleet still counts the finished run as running");
  await shot("reconnected");

  step("events flow again on the new socket");
  await input.fill("And now?");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Echo: And now?" }).waitFor();

  step("the socket drops and comes back while a reply streams: no piece is missing before it ends");
  const count = 400;
  const pieces = Array.from({ length: count }, (_, i) => `q${String(i).padStart(4, "0")}${i % 50 === 7 ? "😀" : ""} `);
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, ...pieces.map((text) => ({ text })), { finish: "stop" }],
    chunk_delay_ms: 5,
    // Write 0 is the role; the first 50 pieces go before the drop, the rest while the page
    // hears nothing, all but the end before it is back.
    holds: { 51: "mid-reply" },
    stall_after: count + 1,
    hold: "last-piece",
  });
  await input.fill("Count for me");
  await page.keyboard.press("Enter");
  const reply = page.locator(".transcript .msg-assistant", { hasText: "q0040" });
  await reply.waitFor();
  const sent = async () => ((await model.requests()).filter((r) => r.route === "chat").pop()?.sent ?? 0);
  await socket.drop();
  const atDrop = await sent();
  await model.release("mid-reply");
  await until(async () => (await sent()) > atDrop + 4000, "pieces to stream while the page hears nothing");
  socket.restore();
  await until(async () => (await reply.innerText()).includes(pieces[count - 1].trim()), "the last piece to show", { timeoutMs: 30000 });
  const shown = (await reply.innerText()).split(/\s+/).filter((w) => /^q\d{4}/.test(w));
  check(shown.length === count && shown.every((w, i) => w === pieces[i].trim()), `pieces missing or repeated before the reply's end: ${shown.length} of ${count}`);
  await shot("rejoined-mid-reply");
  await model.release("last-piece");
  await until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the reply to end");
});
