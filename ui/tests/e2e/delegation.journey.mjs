// Delegation and workspace lifecycle from the page: a second agent created in the agent
// editor, the manager (stand-in) delegating to it, the task in task activity with its
// transcript, its acknowledgement; a fork made from the rail and deleted again.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";

const rail = (page, title) => page.locator(".rail-row", { hasText: title });
async function railMenu(page, title, item) {
  await rail(page, title).first().getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

await journey("delegation", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  // The assignee talks to the stand-in under its own path, so the two runs are scripted apart.
  await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const workspaceId = await call("workspace_create", { title: "Crew" });

  step("create a second agent in the agent editor");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await rail(page, "Crew").first().click();
  await page.waitForURL(new RegExp(workspaceId));
  await railMenu(page, "Crew", "Settings");
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "+ Add agent" }).click();
  await dialog.getByRole("heading", { name: "Add agent" }).waitFor();
  await dialog.getByLabel("Name").fill("Researcher");
  await dialog.getByLabel("Description").fill("Finds sources.");
  await dialog.getByLabel("Provider connection to add").selectOption({ label: "Worker" });
  await dialog.getByRole("button", { name: "Add", exact: true }).first().click();
  await dialog.getByRole("list", { name: "Selected provider connections" }).getByText("Worker").waitFor();
  await shot("agent-editor");
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  const agents = await call("workspace_list_agents", { workspaceId });
  const researcher = agents.find((a) => a.displayName === "Researcher");
  check(researcher && researcher.role === "member" && researcher.enabled, `agents: ${JSON.stringify(agents)}`);

  step("the manager delegates; the task shows in task activity");
  await model.script([
    {
      route: managerChat,
      openai: [
        {
          tool_call: {
            index: 0,
            id: "call_assign",
            name: "workspace_assignTask",
            arguments: JSON.stringify({ workspaceAgentId: researcher.id, title: "Find sources", instructions: "Three, please." }),
          },
        },
        { finish: "tool_calls" },
      ],
    },
    { route: managerChat, openai: [{ text: "I asked the researcher." }, { finish: "stop" }] },
    { route: workerChat, openai: [{ text: "BLOCKED: the archive needs a login." }, { finish: "stop" }] },
  ]);
  await page.locator(".composer-input").fill("Please get the research done.");
  await page.locator(".composer-input").press("Enter");
  const banner = page.getByRole("region", { name: "Workspace attention" });
  await banner.getByText("1 task needs attention").waitFor({ timeout: 60000 });
  await page.getByTitle("Toggle tasks panel").click();
  const activity = page.getByRole("region", { name: "Workspace task activity" });
  const row = activity.locator(".task-row", { hasText: "Find sources" });
  await row.locator(".task-status", { hasText: "Blocked" }).waitFor();
  await shot("task-activity");

  step("open its transcript");
  await row.getByRole("button", { name: "View log" }).click();
  const transcript = page.getByRole("region", { name: "Transcript for Find sources" });
  await transcript.getByText("BLOCKED: the archive needs a login.").first().waitFor({ timeout: 30000 });
  await shot("task-transcript");

  step("acknowledge it");
  await row.getByRole("button", { name: "Mark reviewed" }).click();
  await banner.waitFor({ state: "detached", timeout: 30000 });
  const snap = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  check(typeof snap.tasks[0].attentionAcknowledgedAt === "number", `task: ${JSON.stringify(snap.tasks[0])}`);
  await transcript.getByRole("button", { name: "Close transcript" }).click();

  step("fork the workspace from the rail, then delete the fork");
  const before = page.url();
  await railMenu(page, "Crew", "Fork workspace");
  await page.waitForURL((url) => url.href !== before && url.pathname.startsWith("/workspace/"), { timeout: 60000 });
  const forkId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  await rail(page, "Crew (Fork)").first().waitFor();
  const forkAgents = await call("workspace_list_agents", { workspaceId: forkId });
  check(forkAgents.length === 2 && forkAgents.every((a) => !agents.some((b) => b.id === a.id)), `fork agents: ${JSON.stringify(forkAgents)}`);
  await shot("forked");
  await railMenu(page, "Crew (Fork)", "Delete");
  const confirm = page.getByRole("dialog", { name: "Delete workspace?" });
  await confirm.getByRole("button", { name: "Delete workspace" }).click();
  await until(async () => (await rail(page, "Crew (Fork)").count()) === 0, "the fork left the rail", { timeoutMs: 30000 });
  const list = await call("workspace_list", {});
  check(!list.some((w) => w.id === forkId) && list.some((w) => w.id === workspaceId), `workspaces: ${JSON.stringify(list.map((w) => w.id))}`);
  // Leaving the deleted fork's page reports it opened once more, which the native side
  // refuses; the answer may come at any time after the deletion.
  const forkGone = new RegExp(`workspace_mark_opened answered 400: .*Workspace not found: ${forkId}`);
  const left = ctx.takeErrors(forkGone);
  check(left.length === 0, `the page reported errors:\n  ${left.join("\n  ")}`);

  step("a sub-agent whose save failed is deleted: its error goes with it");
  await railMenu(page, "Crew", "Settings");
  const settings = page.getByRole("dialog", { name: "Workspace settings" });
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Researcher" }).click();
  await settings.getByLabel("Name").fill("");
  await settings.getByRole("button", { name: "Save", exact: true }).click();
  const footer = settings.locator(".dialog-actions [role=alert]");
  await footer.getByText("Agent name is required.").waitFor();
  page.once("dialog", (d) => d.accept());
  await settings.getByRole("button", { name: "Delete agent" }).click();
  await settings.getByRole("heading", { name: "General" }).waitFor();
  await until(async () => (await call("workspace_list_agents", { workspaceId })).length === 1, "the sub-agent is deleted");
  await shot("agent-deleted");
  check((await footer.count()) === 0, `the footer still says: ${await footer.allInnerTexts()}`);
  await settings.getByRole("button", { name: "Close settings" }).click();
  await settings.waitFor({ state: "detached" });
  const late = ctx.takeErrors(forkGone);
  check(late.length === 0, `the page reported errors:\n  ${late.join("\n  ")}`);
});
