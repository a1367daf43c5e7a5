// A new user's first schedule: the workspace made at first start, before any provider, runs
// its schedule on the connection chat uses. Run now and the schedule's own time each start
// a reply with its own header (who, when, and a mark saying a schedule started it), never
// joined to the reply before. The no-connection warning follows the main agent's
// connections as edited in the same dialog.
import { check, connectStandIn, journey } from "./kit.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

const NO_CONNECTION = "The main agent has no provider connection";

// Opens the workspace's settings from its rail menu on the given section.
async function openSettings(page, title, section) {
  const row = page.locator(".rail-row", { hasText: title });
  await row.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section, exact: true }).click();
  return dialog;
}

/** The header of each agent reply in the transcript: author, time, mark (null when it continues the one above). */
async function replyHeaders(page) {
  return page.locator(".transcript .msg-assistant").evaluateAll((rows) =>
    rows.map((row) => {
      const header = row.querySelector(":scope > .msg-header");
      if (!header) return { text: row.textContent?.slice(0, 40), header: null };
      return {
        text: row.textContent?.slice(0, 80),
        author: header.querySelector(".msg-author")?.textContent,
        time: header.querySelector(".msg-time")?.textContent,
        mark: header.querySelector(".chip-run-opening")?.textContent ?? null,
      };
    }),
  );
}

await journey("first_schedule", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  // Both sizes see the same states: each state is shot at each size.
  const shots = async (label) => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(`${label}-${size.width}`);
    }
    await page.setViewportSize(SIZES[0]);
  };

  step("the provider set up after first start; the Default workspace's main agent names no connection");
  const [first] = await call("workspace_list");
  const workspaceId = first.id;
  const agentBefore = (await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } })).assignedAgents.find((a) => a.isDefault);
  check(!agentBefore.providerConnectionIds?.length, `the main agent already names ${JSON.stringify(agentBefore.providerConnectionIds)}`);
  const standIn = await connectStandIn(call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();

  step("a first chat message");
  await model.script({ route: "chat", openai: [{ text: "Hello! How can I help?" }] });
  await page.locator(".composer-input").fill("Hello");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "How can I help?" }).waitFor();

  step("the schedule: no warning, since runs take the connection chat uses");
  let dialog = await openSettings(page, first.title, "Schedule");
  await dialog.getByRole("switch").check();
  await dialog.getByRole("tab", { name: "Cron" }).click();
  await dialog.getByPlaceholder("0 9 * * mon-fri").fill("* * * * *");
  await dialog.locator(".schedule-preview li").first().waitFor();
  check(!(await dialog.getByText(NO_CONNECTION).count()), "the warning shows though chat's connection serves the runs");
  await shots("schedule-every-minute");
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.waitFor({ state: "detached" });

  step("Run now: its reply has its own header with the schedule's mark");
  await model.script([
    { route: "chat", openai: [{ text: "Pass one: all green." }] },
    { route: "chat", openai: [{ text: "Pass two: still green." }] },
  ]);
  dialog = await openSettings(page, first.title, "Schedule");
  await dialog.getByRole("button", { name: "Run now", exact: true }).click();
  await dialog.getByRole("button", { name: "Close settings" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.locator(".transcript .msg-assistant", { hasText: "Pass one: all green." }).waitFor({ timeout: 60000 });
  let headers = await replyHeaders(page);
  check(headers.length === 2, `replies: ${JSON.stringify(headers)}`);
  check(headers[1].author === "Vexa" && /\d\d:\d\d/.test(headers[1].time ?? "") && headers[1].mark === "Scheduled run", `the Run now reply's header: ${JSON.stringify(headers[1])}`);
  check(headers[0].mark === null, `the chat reply is marked: ${JSON.stringify(headers[0])}`);
  check((await page.locator(".transcript").getByText("--- New scheduled run at").count()) === 0, "the hidden opening shows");
  const session = (await call("workspace_get_or_create_session", { workspaceId })).session;
  const runs = await call("assistant_list_runs", { sessionId: session.id });
  check(runs.some((r) => r.trigger === "scheduled" && r.connectionId === standIn.id), `runs: ${JSON.stringify(runs.map((r) => [r.trigger, r.connectionId]))}`);
  await shots("run-now-reply");

  step("the schedule's own time: another reply with its own header");
  await page.locator(".transcript .msg-assistant", { hasText: "Pass two: still green." }).waitFor({ timeout: 90000 });
  headers = await replyHeaders(page);
  check(headers.length === 3 && headers[2].author === "Vexa" && headers[2].mark === "Scheduled run", `the timed reply's header: ${JSON.stringify(headers[2])}`);
  const timed = await call("assistant_list_runs", { sessionId: session.id });
  check(timed.filter((r) => r.trigger === "scheduled").length >= 2, `runs: ${JSON.stringify(timed.map((r) => r.trigger))}`);
  await shots("timed-reply");
  await page.getByRole("article", { name: /^Vexa, \d\d:\d\d, scheduled run$/ }).first().waitFor();

  step("pause the schedule so no more runs come");
  dialog = await openSettings(page, first.title, "Schedule");
  await dialog.getByRole("button", { name: "Pause", exact: true }).click();
  await dialog.getByRole("button", { name: "Resume", exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Close settings" }).click();
  await dialog.waitFor({ state: "detached" });

  step("a main agent that names only a disabled connection is warned of, until another is chosen in the same dialog");
  const spare = await connectStandIn(call, model, "Spare");
  const agent = await call("workspace_get_agent", { workspaceId, agentId: agentBefore.id });
  await call("workspace_update_agent", {
    request: {
      workspaceId,
      agentId: agent.id,
      name: agent.name,
      description: agent.description,
      selectedSkillIds: agent.selectedSkillIds,
      selectedMcpServerIds: agent.selectedMcpServerIds,
      providerConnectionIds: [spare.id],
      execution: agent.execution,
      enabled: agent.enabled,
    },
  });
  await call("provider_connection_update", {
    request: { ...spare, apiKey: null, enabled: false, accountLabel: null },
  });
  dialog = await openSettings(page, first.title, "Schedule");
  await dialog.getByText(NO_CONNECTION).waitFor();
  await shots("warning-disabled-connection");
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Main", exact: true }).click();
  await dialog.getByRole("button", { name: `Remove ${spare.id}` }).click();
  check(!(await dialog.getByText(NO_CONNECTION).count()), "the warning shows outside the Schedule section");
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Schedule", exact: true }).click();
  check(!(await dialog.getByText(NO_CONNECTION).count()), "the warning stays after the disabled connection was removed");
  await shots("warning-gone-unsaved");
  page.once("dialog", (d) => void d.accept());
  await dialog.getByRole("button", { name: "Close settings" }).click();
  await dialog.waitFor({ state: "detached" });
});
