// A new user's first day: vexa starts on a fresh home with no connection, so its Default
// workspace is made before any exists and its Main names none. The user adds a connection
// in the page; Main then assigns a task to itself in the Default workspace, and the task
// runs on the connection chat uses and answers.
import { check, journey, until } from "./kit.mjs";

const KEY = "sk-stand-in-first-task-0123456789";
const ANSWERS = ["The notes are in order.", "I gave the check to myself."];

await journey("first_task", async (ctx) => {
  const { page, model, step, shot, call } = ctx;

  step("a first start with no connection");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  const missing = page.getByRole("button", { name: "Configure a provider first" });
  await missing.waitFor();
  const [main] = await call("workspace_list_agents", { workspaceId });
  check(main?.displayName === "Main" && main.providerConnectionIds.length === 0, `the Default workspace's Main: ${JSON.stringify(main)}`);

  step("add a connection in the page");
  await missing.click();
  await page.getByRole("dialog", { name: "Choose a provider" }).getByRole("button", { name: /Custom \(OpenAI-compatible\)/ }).click();
  const editor = page.getByRole("dialog", { name: /Add Custom \(OpenAI-compatible\)/ });
  await editor.getByLabel("Connection Name").fill("Stand-in");
  await editor.getByLabel(/API Key/).fill(KEY);
  await editor.getByLabel("Base URL").fill(model.baseUrl);
  await editor.getByRole("button", { name: "Load models" }).click();
  await editor.getByLabel("Choose a model").selectOption("stand-in-model");
  await editor.getByRole("button", { name: "Add Connection" }).click();
  await editor.waitFor({ state: "detached" });
  await page.getByRole("dialog", { name: "Settings" }).getByRole("button", { name: "Close", exact: true }).click();
  await page.getByRole("combobox", { name: "Provider connection" }).waitFor();

  step("Main assigns a task to itself");
  await model.reset();
  // The task's run and Main's next turn ask at the same time; each takes one of the answers.
  await model.script([
    {
      route: "chat",
      openai: [
        {
          tool_call: {
            index: 0,
            id: "call_self",
            name: "workspace_assignTask",
            arguments: JSON.stringify({ workspaceAgentId: main.id, title: "Check the notes", instructions: "Read them and say whether they are in order." }),
          },
        },
        { finish: "tool_calls" },
      ],
    },
    ...ANSWERS.map((text) => ({ route: "chat", openai: [{ text }, { finish: "stop" }] })),
  ]);
  await page.locator(".composer-input").fill("Give yourself a task: check the notes.");
  await page.keyboard.press("Enter");

  step("the task runs on the connection and answers");
  await page.getByTitle("Toggle tasks panel").click();
  const activity = page.getByRole("region", { name: "Workspace task activity" });
  const row = activity.locator(".task-row", { hasText: "Check the notes" });
  await row.locator(".task-status", { hasText: "Completed" }).waitFor({ timeout: 60000 });
  const { tasks } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  const task = tasks.find((t) => t.title === "Check the notes");
  check(task?.status === "completed" && ANSWERS.includes(task.resultSummary) && !task.error, `the task: ${JSON.stringify(task)}`);
  check(task.assignedToWorkspaceAgentId === main.id && task.createdByWorkspaceAgentId === main.id, `Main gave the task to itself: ${JSON.stringify(task)}`);
  check((await page.getByRole("region", { name: "Workspace attention" }).count()) === 0, "a task asks for attention");
  const chats = (await model.requests()).filter((r) => r.route === "chat");
  check(chats.length === 3 && chats.every((r) => r.headers.authorization === `Bearer ${KEY}`), `the runs' requests: ${chats.length}`);
  await row.getByRole("button", { name: "View log" }).click();
  await page.getByRole("region", { name: "Transcript for Check the notes" }).getByText(task.resultSummary).first().waitFor();
  const other = ANSWERS.find((a) => a !== task.resultSummary);
  await until(async () => (await page.locator(".transcript .msg-assistant", { hasText: other }).count()) > 0, "Main's own reply after the assignment");
  await shot("task-answered");
});
