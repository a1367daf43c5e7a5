// The schedule form keeps what the user chose: an interval picked, then a look at the Cron
// tab, is still the interval when they come back, and it is what Save stores. A cron pattern
// the preview refuses reads as one sentence and cannot be saved.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const body = async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const workspaceId = await call("workspace_create", { title: "Timed" });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const row = page.locator(".rail-row", { hasText: "Timed" });
  await row.click();
  await row.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Schedule" }).click();
  await dialog.getByRole("switch").check();
  const save = dialog.getByRole("button", { name: "Save", exact: true });

  step("pick 5 minutes; the hint names it");
  await dialog.locator(".interval-trigger").click();
  await page.getByRole("option", { name: "5 minutes", exact: true }).click();
  await dialog.getByText("Fires 5 minutes after the previous completion.").waitFor();
  await shot("five-minutes");

  step("a look at the Cron tab, then back: still 5 minutes");
  await dialog.getByRole("tab", { name: "Cron" }).click();
  await dialog.getByText("Cron expression").waitFor();
  await shot("cron-tab");
  await dialog.getByRole("tab", { name: "Interval" }).click();
  check((await dialog.locator(".interval-trigger").innerText()).startsWith("5 minutes"), "the interval went back to its default");

  step("an invalid cron pattern reads as one sentence and cannot be saved");
  await dialog.getByRole("tab", { name: "Cron" }).click();
  const expression = dialog.getByPlaceholder("0 9 * * mon-fri");
  await expression.fill("0 9 * * foo");
  const refusal = dialog.getByRole("alert");
  await refusal.getByText("“0 9 * * foo” is not a valid cron expression.", { exact: true }).waitFor();
  await until(() => save.isDisabled(), "Save to be disabled while the preview fails");
  await shot("invalid-cron");
  await expression.fill("0 9 * * *");
  await dialog.locator(".schedule-preview li").first().waitFor();
  await until(async () => !(await save.isDisabled()), "Save to be enabled for a valid pattern");
  check((await refusal.count()) === 0, "the refusal stays after the pattern is valid");

  step("back to the interval: Save stores 5 minutes");
  await dialog.getByRole("tab", { name: "Interval" }).click();
  check((await dialog.locator(".interval-trigger").innerText()).startsWith("5 minutes"), "the interval was lost on the second visit to Cron");
  await save.click();
  await dialog.waitFor({ state: "hidden" });
  const snapshot = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  check(
    snapshot.scheduleEnabled && snapshot.scheduleKind?.type === "interval" && snapshot.scheduleKind.intervalMinutes === 5,
    `the stored schedule is ${JSON.stringify(snapshot.scheduleKind)}`,
  );
  await shot("saved");
};
// The refused pattern's preview answer.
body.allowedErrors = [/command workspace_preview_schedule answered 400: .*Invalid cron expression/];

await journey("schedule_form", body);
