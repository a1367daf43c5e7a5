// An agent asks a question while the user looks at another workspace: a toast says so, the
// top bar counts the workspace as needing attention, and its rail row carries the badge in
// the "Needs attention" section. A reloaded page still counts it; the answer clears it all.
import { check, connectStandIn, journey, until } from "./kit.mjs";

await journey("question_elsewhere", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const asking = await call("workspace_create", { title: "Asking crew" });
  await call("workspace_create", { title: "Quiet desk" });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.locator(".rail-row", { hasText: "Asking crew" }).locator(".rail-row-main").click();
  await page.waitForURL(new RegExp(`/workspace/${asking}`));
  await page.getByText("Start a conversation").waitFor();

  const summary = page.locator(".fleet-summary");
  const attention = async () => Number((await summary.innerText()).match(/(\d+)\s+needs? attention/)?.[1] ?? NaN);
  const row = page.locator(".rail-row", { hasText: "Asking crew" });
  const badge = row.locator(".badge[title=\"Needs attention\"]");
  const section = page.locator(".rail-section", { has: page.locator(".rail-section-heading", { hasText: "Needs attention" }) });
  const toasts = page.getByRole("status", { name: "Permission notifications" });
  const card = page.getByRole("dialog", { name: "Agent question" });

  step("the agent asks while the user has gone to another workspace");
  await model.script([
    {
      route: "chat",
      hold_before: "ask",
      openai: [{ tool_call: { index: 0, id: "ask-1", name: "ask_user", arguments: { question: "Which branch should I use?", options: [{ label: "main" }, { label: "next" }] } } }, { finish: "tool_calls" }],
    },
    { route: "chat", openai: [{ text: "Working on next." }, { finish: "stop" }] },
  ]);
  await page.locator(".composer-input").fill("Prepare the release");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-user", { hasText: "Prepare the release" }).waitFor();
  await page.locator(".rail-row", { hasText: "Quiet desk" }).locator(".rail-row-main").click();
  await page.getByText("Start a conversation").waitFor();
  check((await attention()) === 0, "a workspace is counted before anything is asked");
  await model.release("ask");

  const toast = toasts.locator(".toast", { hasText: "Which branch should I use?" });
  await toast.waitFor({ timeout: 30000 });
  check((await toast.locator(".toast-badge").innerText()) === "Question", "the toast does not say it is a question");
  await until(async () => (await attention()) === 1, "the top bar to count the asking workspace");
  await badge.waitFor();
  check((await badge.innerText()).trim() === "1", `the rail badge says ${await badge.innerText()}`);
  check((await section.locator(".rail-row", { hasText: "Asking crew" }).count()) === 1, "the asking workspace is not under “Needs attention”");
  await shot("asked-elsewhere");

  step("a reloaded page still counts the question");
  await page.reload();
  await page.waitForURL(/\/workspace\//);
  await until(async () => (await attention()) === 1, "the reloaded top bar to count the question");
  await badge.waitFor();
  check((await section.locator(".rail-row", { hasText: "Asking crew" }).count()) === 1, "after a reload the workspace is not under “Needs attention”");
  await shot("after-reload");

  step("the answer clears the count, the badge and the section");
  await row.locator(".rail-row-main").click();
  await card.getByText("Which branch should I use?").waitFor();
  await card.getByRole("radio", { name: "next" }).check();
  await card.getByRole("button", { name: "Send answer" }).click();
  await page.locator(".transcript .msg-assistant", { hasText: "Working on next." }).waitFor({ timeout: 30000 });
  await until(async () => (await attention()) === 0, "the top bar to count nothing");
  await badge.waitFor({ state: "detached" });
  check((await section.count()) === 0, "the “Needs attention” section stays");
});
