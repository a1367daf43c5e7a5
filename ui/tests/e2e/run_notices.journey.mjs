// What a run ended with that the user should know of, shown where it belongs, live and after
// a reload: a reply whose stream broke off in the middle of a message says it may be cut
// short, and so do a delegated task whose reply broke off, its row and its log.
import { check, connectStandIn, journey } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";
const CUT = "This reply may be cut short";

/** A streamed reply that ends inside its next event: the run keeps what came and says so. */
const cutReply = (route, text) => ({
  route,
  headers: { "content-type": "text/event-stream" },
  chunks: [`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`, 'data: {"choices":[{"index":0,"delta":{"con'],
});

await journey("run_notices", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const worker = await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const workspaceId = await call("workspace_create", { title: "Notices" });
  await call("workspace_create_agent", {
    request: { workspaceId, name: "Researcher", description: "Finds sources.", providerConnectionIds: [worker.id] },
  });
  const researcher = (await call("workspace_list_agents", { workspaceId })).find((a) => a.displayName === "Researcher");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${new URL(ctx.vexa.url).origin}/workspace/${workspaceId}`);
  await page.getByText("Start a conversation").waitFor();

  step("a reply cut short says so on the reply, as it ends and after a reload");
  await model.script(cutReply(managerChat, "Here is the first half of the plan"));
  await page.locator(".composer-input").fill("Write the plan.");
  await page.keyboard.press("Enter");
  const reply = page.locator(".transcript .msg-assistant", { hasText: "Here is the first half of the plan" });
  await reply.locator(".run-notice", { hasText: CUT }).waitFor();
  await shot("cut-reply-live");
  await page.reload();
  await reply.locator(".run-notice", { hasText: CUT }).waitFor();
  check((await page.locator(".transcript .run-notice", { hasText: CUT }).count()) === 1, "the notice shows more than once");
  await shot("cut-reply-reloaded");

  step("a delegated task whose reply was cut: its row and its log say so");
  await model.script([
    {
      route: managerChat,
      openai: [
        { tool_call: { index: 0, id: "call_assign", name: "workspace_assignTask", arguments: JSON.stringify({ workspaceAgentId: researcher.id, title: "Find sources", instructions: "Three, please." }) } },
        { finish: "tool_calls" },
      ],
    },
    { route: managerChat, openai: [{ text: "I asked the researcher." }, { finish: "stop" }] },
    cutReply(workerChat, "Two sources found so far"),
  ]);
  await page.locator(".composer-input").fill("Get the sources, please.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "I asked the researcher." }).waitFor();
  await page.getByTitle("Toggle tasks panel").click();
  const activity = page.getByRole("region", { name: "Workspace task activity" });
  const row = activity.locator(".task-row", { hasText: "Find sources" });
  await row.locator(".task-status", { hasText: "Completed with warnings" }).waitFor({ timeout: 30000 });
  await row.locator(".task-notice", { hasText: CUT }).waitFor();
  await row.getByRole("button", { name: "View log" }).click();
  const log = page.getByRole("region", { name: "Transcript for Find sources" });
  await log.locator(".msg-assistant", { hasText: "Two sources found so far" }).locator(".run-notice", { hasText: CUT }).waitFor({ timeout: 30000 });
  await shot("cut-task-row-and-log");

  step("after a reload the task says it still");
  await page.reload();
  await page.getByTitle("Toggle tasks panel").click();
  await row.locator(".task-notice", { hasText: CUT }).waitFor();
  await shot("cut-task-reloaded");
});
