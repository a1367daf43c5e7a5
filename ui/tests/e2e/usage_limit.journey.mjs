// A provider's usage limit told in its own words, with its mark: on the conversation's last
// run, and on a delegated task that met it (its row, the attention banner and its log).
import { check, connectStandIn, journey } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";
const SAID = "You exceeded your current quota, please check your plan and billing details.";
const WORDS = `The provider's usage limit was reached: ${SAID}`;
const limited = (route) => ({ route, status: 429, body: { error: { message: SAID, type: "insufficient_quota", code: "insufficient_quota" } } });

await journey("usage_limit", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const worker = await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const workspaceId = await call("workspace_create", { title: "Quota" });
  await call("workspace_create_agent", { request: { workspaceId, name: "Researcher", description: "Finds sources.", providerConnectionIds: [worker.id] } });
  const researcher = (await call("workspace_list_agents", { workspaceId })).find((a) => a.displayName === "Researcher");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${new URL(ctx.vexa.url).origin}/workspace/${workspaceId}`);
  await page.getByText("Start a conversation").waitFor();

  step("the conversation meets the limit: the row says it in the provider's words, with its mark");
  await model.script(limited(managerChat));
  await page.locator(".composer-input").fill("One more answer?");
  await page.keyboard.press("Enter");
  const row = page.locator(".run-error.run-error-limit");
  await row.getByText(WORDS).waitFor();
  const text = await row.innerText();
  check(text.startsWith("⏳"), `the limit has no mark of its own: ${text}`);
  check(!text.includes("{") && !text.includes("HTTP 429"), `the row shows the raw answer: ${text}`);
  await shot("limit-row");
  await page.locator(".composer-input").fill("");

  step("a delegated task meets it: its row, the banner and its log say so");
  await model.script([
    {
      route: managerChat,
      openai: [
        { tool_call: { index: 0, id: "call_assign", name: "workspace_assignTask", arguments: JSON.stringify({ workspaceAgentId: researcher.id, title: "Find sources", instructions: "Three, please." }) } },
        { finish: "tool_calls" },
      ],
    },
    { route: managerChat, openai: [{ text: "I asked the researcher." }, { finish: "stop" }] },
    limited(workerChat),
  ]);
  await page.locator(".composer-input").fill("Get the sources, please.");
  await page.keyboard.press("Enter");
  const banner = page.getByRole("region", { name: "Workspace attention" });
  await banner.getByText("1 task needs attention").waitFor({ timeout: 30000 });
  await banner.locator(".task-status", { hasText: "Usage limit" }).waitFor();
  await banner.getByText(WORDS).waitFor();
  await page.getByTitle("Toggle tasks panel").click();
  const task = page.getByRole("region", { name: "Workspace task activity" }).locator(".task-row", { hasText: "Find sources" });
  const chip = task.locator(".task-status", { hasText: "Usage limit" });
  await chip.waitFor();
  check((await chip.innerText()).startsWith("⏳"), "the task's chip has no limit mark");
  const summary = await task.locator(".task-summary").innerText();
  check(summary === WORDS, `the task's summary reads: ${summary}`);
  await shot("limited-task");
  await task.getByRole("button", { name: "View log" }).click();
  const log = page.getByRole("region", { name: "Transcript for Find sources" });
  await log.locator(".status-pill", { hasText: "Usage limit" }).waitFor();
  await shot("limited-task-log");
});
