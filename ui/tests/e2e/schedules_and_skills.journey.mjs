// Scheduled runs and skill sources from the page: a cron schedule set with its preview,
// run now showing the scheduled run in the transcript, pause; a local skill folder and a
// file:// git repository added as skill sources with their skills listed.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

function skillFolders() {
  const root = mkdtempSync(join(tmpdir(), "vexa-skills-"));
  const local = join(root, "local");
  mkdirSync(join(local, "review"), { recursive: true });
  writeFileSync(join(local, "review", "SKILL.md"), "---\nname: Code review\ndescription: Check the tests first\n---\nBody\n");
  const repo = join(root, "repo");
  mkdirSync(join(repo, "lint"), { recursive: true });
  writeFileSync(join(repo, "lint", "SKILL.md"), "# Lint\nRun the linter before committing.\n");
  const git = (...args) =>
    execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main", "-C", repo, ...args], {
      stdio: "ignore",
    });
  git("init", "-q");
  git("add", "-A");
  git("commit", "-q", "-m", "skills");
  return { root, local, repoUrl: `file://${repo}` };
}

// Opens the workspace's settings from its rail menu on the Schedule section.
async function openSchedule(page, title) {
  const row = page.locator(".rail-row", { hasText: title });
  await row.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Workspace settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Schedule" }).click();
  return dialog;
}

await journey("schedules_and_skills", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const workspaceId = await call("workspace_create", { title: "Nightly" });
  const folders = skillFolders();
  try {
    step("the workspace made before any provider runs its schedule on chat's connection: no warning");
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.locator(".rail-row", { hasText: "Default" }).click();
    let dialog = await openSchedule(page, "Default");
    const noConnection = dialog.getByText("The main agent has no provider connection");
    await dialog.getByRole("switch").check();
    await dialog.getByText("Schedule type").waitFor();
    check(!(await noConnection.count()), "the workspace made before any provider is told it has no connection");
    await shot("schedule-on-chats-connection");
    await dialog.getByRole("switch").uncheck();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    step("set a cron schedule from a quick pattern and see its preview");
    await page.locator(".rail-row", { hasText: "Nightly" }).click();
    dialog = await openSchedule(page, "Nightly");
    await dialog.getByRole("switch").check();
    check(!(await noConnection.count()), "a workspace with a connection is told it has none");
    await dialog.getByRole("tab", { name: "Cron" }).click();

    step("the Mondays and Weekdays presets preview those days at 9:00");
    const zone = "Europe/Berlin";
    await dialog.getByPlaceholder("America/New_York").fill(zone);
    const local = (t) =>
      Object.fromEntries(
        new Intl.DateTimeFormat("en-US", { timeZone: zone, weekday: "long", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" })
          .formatToParts(new Date(t))
          .map((p) => [p.type, p.value]),
      );
    // Clicks a preset and answers the previewed runs as the zone's weekdays, after checking
    // that each shown line names its run's day of the month.
    const previewDays = async (label) => {
      const expression = await dialog.getByRole("button", { name: label }).getAttribute("title");
      const answered = page.waitForResponse(
        (r) => r.url().endsWith("/ipc/workspace_preview_schedule") && JSON.parse(r.request().postData() ?? "{}").kind?.expression === expression,
      );
      await dialog.getByRole("button", { name: label }).click();
      const runs = (await (await answered).json()).map(local);
      check(runs.length === 3 && runs.every((d) => d.hour === "09" && d.minute === "00"), `${label}: ${JSON.stringify(runs)}`);
      await until(async () => {
        const lines = await dialog.locator(".schedule-preview li").allInnerTexts();
        return lines.length === 3 && lines.every((line, i) => new RegExp(`\\b${runs[i].day}\\b`).test(line));
      }, `${label}: the preview shows the previewed days`);
      return runs.map((d) => d.weekday);
    };
    const mondays = await previewDays("Mondays 9am");
    check(mondays.every((d) => d === "Monday"), `Mondays 9am previews ${mondays.join(", ")}`);
    await shot("mondays-preview");
    const weekdays = await previewDays("Weekdays 9am");
    check(weekdays.every((d) => !["Saturday", "Sunday"].includes(d)), `Weekdays 9am previews ${weekdays.join(", ")}`);

    step("set a daily schedule from a quick pattern");
    await dialog.getByRole("button", { name: "Daily 9am" }).click();
    await until(async () => (await dialog.locator(".schedule-preview li").count()) === 3, "three previewed runs");
    await shot("cron-preview");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    const saved = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    check(saved.scheduleEnabled === true, "the schedule was not saved as enabled");
    check(saved.scheduleKind?.type === "cron" && saved.scheduleKind.expression === "0 9 * * *", `saved kind: ${JSON.stringify(saved.scheduleKind)}`);

    step("run it now: the scheduled run shows in the transcript");
    dialog = await openSchedule(page, "Nightly");
    await dialog.getByRole("button", { name: "Run now", exact: true }).click();
    await dialog.getByRole("button", { name: "Close settings" }).click();
    await page.locator(".transcript .msg-assistant", { hasText: "New scheduled run" }).getByText("Scheduled run", { exact: true }).waitFor({ timeout: 60000 });
    await shot("scheduled-run");
    const runs = await call("assistant_list_runs", { sessionId: (await call("workspace_get_or_create_session", { workspaceId })).session.id });
    check(runs.some((r) => r.trigger === "scheduled"), `no run with trigger scheduled: ${JSON.stringify(runs.map((r) => r.trigger))}`);

    step("pause it");
    dialog = await openSchedule(page, "Nightly");
    await dialog.getByRole("button", { name: "Pause", exact: true }).click();
    await dialog.getByRole("button", { name: "Resume", exact: true }).waitFor();
    await shot("paused");
    const paused = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    check(paused.schedulePaused === true, "the schedule is not paused");
    await dialog.getByRole("button", { name: "Close settings" }).click();

    step("add a local skill folder and a file:// git source");
    await page.getByRole("button", { name: "Open settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    await settings.getByRole("button", { name: "Skills", exact: true }).click();
    await settings.getByRole("button", { name: "+ Add source" }).click();
    await settings.getByPlaceholder("Company skills").fill("Team local");
    await settings.getByPlaceholder("/path/to/skills").fill(folders.local);
    await settings.getByRole("button", { name: "Add Source", exact: true }).click();
    await settings.locator(".skill-source-card", { hasText: "Team local" }).getByText("Code review", { exact: true }).waitFor();
    await settings.getByRole("button", { name: "+ Add source" }).click();
    await settings.getByRole("button", { name: "Git", exact: true }).click();
    await settings.getByPlaceholder("https://github.com/your-org/skills.git").fill(folders.repoUrl);
    await settings.getByRole("button", { name: "Add Source", exact: true }).click();
    await settings.locator(".skill-source-card", { hasText: "repo" }).getByText("Lint", { exact: true }).waitFor({ timeout: 60000 });
    await shot("skill-sources");
    const skills = await call("skills_list");
    check(skills.some((s) => s.name === "Code review") && skills.some((s) => s.name === "Lint"), `skills: ${JSON.stringify(skills.map((s) => s.name))}`);

    step("search narrows the skills");
    await settings.getByLabel("Search skills").fill("lint");
    await until(async () => (await settings.locator(".skill-source-card").count()) === 1, "one source left by the search");
    await shot("skill-search");
  } finally {
    rmSync(folders.root, { recursive: true, force: true });
  }
});
