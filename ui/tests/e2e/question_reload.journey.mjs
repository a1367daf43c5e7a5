// The agent asks a question and the user reloads the tab: the card comes back and its
// answer reaches the model. A question left waiting when vexa stops ends with its run:
// after the restart no card, no Stop button and no run still counted as running.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const askTurn = (id, question, options) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name: "ask_user", arguments: { question, options } } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }] });

/** What the model received as the call's result, from the latest chat request that has it. */
async function toolResult(model, callId) {
  const requests = (await model.requests()).filter((r) => r.route === "chat");
  for (const r of requests.reverse()) {
    const m = r.json?.messages?.find((x) => x.role === "tool" && x.tool_call_id === callId);
    if (!m) continue;
    const content = typeof m.content === "string" ? JSON.parse(m.content) : m.content;
    return content?.payload ?? content;
  }
  return null;
}

await journey("question_reload", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const question = page.getByRole("dialog", { name: "Agent question" });
  const stop = page.getByRole("button", { name: "Stop current run" });

  step("the agent asks; the tab is reloaded; the card comes back and its answer is received");
  await model.script([
    askTurn("ask-1", "Which file first?", [{ label: "main.c" }, { label: "util.c" }]),
    textTurn("Starting with util.c."),
  ]);
  await input.fill("Review the sources");
  await page.keyboard.press("Enter");
  await question.waitFor();
  await question.getByText("Which file first?").waitFor();
  await page.reload();
  await page.waitForURL(/\/workspace\//);
  await question.waitFor();
  await question.getByText("Which file first?").waitFor();
  await shot("card-after-reload");
  await question.getByRole("radio", { name: "util.c" }).check();
  await question.getByRole("button", { name: "Send answer" }).click();
  await question.waitFor({ state: "detached" });
  await page.getByText("Starting with util.c.").waitFor();
  const received = (await toolResult(model, "ask-1")) ?? {};
  check(received.answer === "util.c" && received.selectedOptionIndex === 1, `the model received: ${JSON.stringify(received)}`);

  step("a question waits while vexa stops; after the restart its run has ended");
  await model.script([askTurn("ask-2", "Shall I go on?", [])]);
  await input.fill("And the rest?");
  await page.keyboard.press("Enter");
  await question.getByText("Shall I go on?").waitFor();
  const [workspace] = await ctx.call("workspace_list");
  const { session } = await ctx.call("workspace_get_or_create_session", { workspaceId: workspace.id });
  // The tab leaves first, so it asks nothing of the stopped vexa.
  await page.goto("about:blank");
  const vexa = await ctx.relaunch();
  const runs = await ctx.call("assistant_list_runs", { sessionId: session.id });
  check(runs.every((r) => !["queued", "running", "waiting_for_tool"].includes(r.status)), `runs after the restart: ${JSON.stringify(runs.map((r) => r.status))}`);
  const snapshot = await ctx.call("workspace_get_snapshot", { workspaceId: workspace.id, options: { includeSessionPayload: false } });
  check(!snapshot.pendingAskUser, "the snapshot still carries the question");
  await page.goto(vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("And the rest?").waitFor();
  await until(async () => (await page.locator(".fleet-summary").innerText()).includes("0 running"), "the fleet to count no run");
  check((await question.count()) === 0, "a question of the stopped vexa is shown");
  check((await stop.count()) === 0, "the Stop button stays after the restart");
  check(!(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the composer says the agent works");
  await shot("after-restart");
});
