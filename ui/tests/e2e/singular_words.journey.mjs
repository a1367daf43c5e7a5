// Counts read right for one: the workspace header's agents, tasks, memories and artifacts,
// the top bar's workspaces and attention, the banner's tasks; and for two.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";

await journey("singular_words", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const worker = await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const workspaceId = (await call("workspace_list")).find((w) => w.title === "Default").id;
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  writeFileSync(join(rootPath, "plan.md"), "# Plan\n");
  mkdirSync(join(rootPath, ".vexa", "memory"), { recursive: true });
  writeFileSync(join(rootPath, ".vexa", "memory", "notes.md"), "Remember the plan.\n");
  const header = page.locator(".workspace-header");
  const says = (text) => until(async () => (await header.innerText()).includes(text), `the header to say ${text}`);

  step("one of each: the singular");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(new RegExp(workspaceId));
  await page.locator(".fleet-summary", { hasText: /\b1 workspace(?!s)/ }).waitFor();
  await model.script({ route: managerChat, hold_before: "reply", openai: [{ text: "Done." }, { finish: "stop" }] });
  await page.locator(".composer-input").fill("Hello there.");
  await page.keyboard.press("Enter");
  // The message and the reply under way, whose row is stored before the model is asked.
  for (const text of ["2 msgs", "1 agent", "0 tasks", "1 memory", "1 artifact"]) await says(text);
  check(!/\b1 (msgs|agents|memories|artifacts)\b/.test(await header.innerText()), `the header: ${await header.innerText()}`);
  await shot("one-of-each");
  await model.release("reply");
  await page.locator(".transcript .msg-assistant", { hasText: "Done." }).waitFor();

  step("a second agent, and one task that needs attention");
  await call("workspace_create_agent", { request: { workspaceId, name: "Researcher", description: "Finds sources.", providerConnectionIds: [worker.id] } });
  const researcher = (await call("workspace_list_agents", { workspaceId })).find((a) => a.displayName === "Researcher");
  await model.script([
    {
      route: managerChat,
      openai: [
        { tool_call: { index: 0, id: "call_assign", name: "workspace_assignTask", arguments: JSON.stringify({ workspaceAgentId: researcher.id, title: "Break", instructions: "This will fail." }) } },
        { finish: "tool_calls" },
      ],
    },
    { route: managerChat, openai: [{ text: "I asked the researcher." }, { finish: "stop" }] },
    { route: workerChat, status: 400, body: { error: { message: "The model refused the request." } } },
  ]);
  await page.locator(".composer-input").fill("Delegate it.");
  await page.keyboard.press("Enter");
  await page.getByRole("region", { name: "Workspace attention" }).getByText("1 task needs attention").waitFor({ timeout: 30000 });
  await page.locator(".fleet-summary", { hasText: /\b1 needs attention/ }).waitFor();
  for (const text of ["2 agents", "1 task"]) await says(text);
  check(!/\b1 tasks\b/.test(await header.innerText()), `the header: ${await header.innerText()}`);
  await shot("two-agents-one-task");
});
