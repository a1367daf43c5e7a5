// While a run is active a new message waits in the queue: it shows as queued, can be edited
// and removed before the agent picks it up, and Stop cancels the run.
import { check, connectStandIn, journey, until } from "./kit.mjs";

await journey("queue_and_stop", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");

  step("a run that keeps streaming until it is stopped");
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: "Working on it" }, { text: " — still working" }, { finish: "stop" }],
    stall_after: 2,
    hold: "first-run",
  });
  await input.fill("Start a long task");
  await page.keyboard.press("Enter");
  await page.getByText("Working on it").waitFor();
  await until(async () => (await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the composer to say the agent works");
  const stop = page.getByRole("button", { name: "Stop current run" });
  await stop.waitFor({ timeout: 10000 });
  await shot("run-active");

  step("two follow-ups wait in the queue");
  for (const text of ["Follow-up one", "Follow-up two"]) {
    await input.fill(text);
    await page.keyboard.press("Enter");
  }
  const queuedRow = (text) => page.locator(".transcript .msg-user", { hasText: text });
  for (const text of ["Follow-up one", "Follow-up two"]) {
    await queuedRow(text).locator(".chip-queued").waitFor();
    check(
      (await queuedRow(text).locator(".chip-queued").getAttribute("title")) === "Waiting for the agent to pick this up",
      "the queued chip explains itself",
    );
  }
  await shot("queued");

  step("edit the first before it is picked up");
  await queuedRow("Follow-up one").getByRole("button", { name: "Edit queued message" }).click();
  const editor = page.locator(".queued-editor textarea");
  await editor.waitFor();
  check((await editor.inputValue()) === "Follow-up one", "the editor starts from the queued text");
  await editor.fill("Follow-up one, edited");
  await shot("editing");
  await page.locator(".queued-editor").getByRole("button", { name: "Save" }).click();
  await queuedRow("Follow-up one, edited").locator(".chip-queued").waitFor();

  step("remove the second");
  await queuedRow("Follow-up two").getByRole("button", { name: "Remove queued message" }).click();
  await queuedRow("Follow-up two").waitFor({ state: "detached" });
  await shot("edited-and-removed");

  step("the queue as stored agrees");
  const [workspace] = await ctx.call("workspace_list");
  const snapshot = await ctx.call("workspace_get_snapshot", {
    workspaceId: workspace.id,
    options: { includeSessionPayload: false },
  });
  check(snapshot.queuedMessageIds?.length === 1, `the native queue holds ${snapshot.queuedMessageIds?.length} messages`);
  const page1 = await ctx.call("assistant_load_session_messages_page", {
    request: { sessionId: snapshot.session.id, before: null, limit: 100, includeAncestors: true },
  });
  const texts = page1.messages.filter((m) => m.role === "user").map((m) => m.content.map((p) => p.text).join(""));
  check(
    JSON.stringify(texts) === JSON.stringify(["Start a long task", "Follow-up one, edited"]),
    `the stored user messages are ${JSON.stringify(texts)}`,
  );

  step("Stop cancels the run; the waiting message then gets its own run");
  await stop.click();
  await until(async () => (await model.requests()).some((r) => r.route === "chat" && r.aborted), "the model request to be aborted");
  await page.locator(".transcript .msg-assistant", { hasText: "Echo: Follow-up one, edited" }).waitFor();
  await until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the agent to be idle");
  check((await queuedRow("Follow-up one, edited").locator(".chip-queued").count()) === 0, "the delivered message still shows as queued");
  check((await page.getByText("still working").count()) === 0, "the held part of the cancelled reply arrived");
  const runs = await ctx.call("assistant_list_runs", { sessionId: snapshot.session.id });
  check(runs.some((r) => r.status === "cancelled"), `no run was cancelled: ${runs.map((r) => r.status)}`);
  await stop.waitFor({ state: "detached", timeout: 10000 });
  await shot("stopped");

  step("the provider fails a question and the follow-up queued behind it: both come back to the input");
  await model.reset();
  await model.script([
    { route: "chat", status: 500, body: "upstream down", delay_ms: 1500 },
    { route: "chat", status: 500, body: "still down" },
  ]);
  await input.fill("Question that fails");
  await page.keyboard.press("Enter");
  await until(async () => (await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the failing run to start");
  await input.fill("Follow-up that fails too");
  await page.keyboard.press("Enter");
  await page.getByText("still down").waitFor();
  await until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the agent to be idle");
  await until(async () => (await input.inputValue()).includes("Follow-up that fails too"), "the follow-up back in the input");
  check((await input.inputValue()) === "Question that fails\n\nFollow-up that fails too", `the input holds ${JSON.stringify(await input.inputValue())}`);
  await shot("both-given-back");
});
