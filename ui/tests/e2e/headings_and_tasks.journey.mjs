// axe over what round 7 found failing, in both themes: replies whose Markdown starts at every
// heading level (each reads one level below the page's title, never skipping one), and Task
// Activity with a failed task, its row and the attention banner above the conversation.
import { axeAuditor } from "./axe.mjs";
import { check, connectStandIn, journey } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";
/** A reply that opens at heading level `level`, with a heading one deeper inside it when there is one. */
const reply = (level) => {
  const mark = (n) => "#".repeat(Math.min(6, n));
  return `${mark(level)} Opening at level ${level}\n\nSome words under it.\n\n${mark(level + 1)} Inside level ${level}\n\nMore words.\n\n${mark(level)} Again at level ${level}\n\nThe end of reply ${level}.`;
};

await journey("headings_and_tasks", async (ctx) => {
  const { page, model, step, call } = ctx;
  const { inBothThemes, verdict } = axeAuditor(ctx);
  await connectStandIn(call, model);
  const worker = await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const workspaceId = await call("workspace_create", { title: "Outline" });
  await call("workspace_create_agent", { request: { workspaceId, name: "Researcher", description: "Finds sources.", providerConnectionIds: [worker.id] } });
  const researcher = (await call("workspace_list_agents", { workspaceId })).find((a) => a.displayName === "Researcher");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${new URL(ctx.vexa.url).origin}/workspace/${workspaceId}`);
  await page.getByText("Start a conversation").waitFor();

  step("six replies, opening at levels 1 to 6");
  for (let level = 1; level <= 6; level++) {
    await model.script({ route: managerChat, openai: [{ text: reply(level) }, { finish: "stop" }] });
    await page.locator(".composer-input").fill(`Reply from level ${level}, please.`);
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-assistant", { hasText: `The end of reply ${level}.` }).waitFor();
  }
  // What a screen reader's outline reads: the title, then no heading deeper than one below the one before.
  const levels = await page.evaluate(() =>
    [...document.querySelectorAll(".workspace-page h1, .workspace-page h2, .workspace-page h3, .workspace-page h4, .workspace-page h5, .workspace-page h6")]
      .filter((h) => h.getClientRects().length)
      .map((h) => Number(h.getAttribute("aria-level") ?? h.tagName[1])),
  );
  const skip = levels.findIndex((level, i) => i > 0 && level > levels[i - 1] + 1);
  check(levels[0] === 1 && skip < 0, `the outline skips a level: ${levels.join(" ")}`);
  await inBothThemes("replies opening at every level", async () => {
    await page.locator(".transcript .msg-assistant", { hasText: "The end of reply 6." }).waitFor();
  });

  step("a failed task: Task Activity and the banner");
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
  await page.locator(".composer-input").fill("Delegate something doomed.");
  await page.keyboard.press("Enter");
  const banner = page.getByRole("region", { name: "Workspace attention" });
  await banner.getByText("1 task needs attention").waitFor({ timeout: 30000 });
  await inBothThemes("task activity with a failed task", async () => {
    await banner.getByText("1 task needs attention").waitFor();
    const toggle = page.getByTitle("Toggle tasks panel");
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
    await page.getByRole("region", { name: "Workspace task activity" }).locator(".task-status", { hasText: "Failed" }).waitFor();
  });
  verdict();
});
