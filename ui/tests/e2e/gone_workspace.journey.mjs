// A workspace whose folder was moved away outside VEXA, opened at start as the newest one: the
// page says what became of it and offers the ways on, trying again once the folder is back,
// or deleting the workspace, after which the page opens the next one.
import { renameSync, rmSync } from "node:fs";
import { check, journey } from "./kit.mjs";

async function body(ctx) {
  const { page, step, shot, call } = ctx;
  const workspaceId = await call("workspace_create", { title: "Old notes" });
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  renameSync(rootPath, `${rootPath}.away`);

  step("the newest workspace is opened at start: its folder is gone, and the page says what can be done");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(new RegExp(`/workspace/${workspaceId}$`));
  const gone = page.locator(".workspace-gone");
  await gone.getByText("This workspace's folder is gone.").waitFor();
  await gone.getByText(rootPath, { exact: false }).waitFor();
  await gone.getByRole("button", { name: "Try again" }).waitFor();
  await shot("folder-gone");

  step("the folder put back: Try again opens the workspace");
  renameSync(`${rootPath}.away`, rootPath);
  await gone.getByRole("button", { name: "Try again" }).click();
  await page.getByText("Start a conversation").waitFor();
  await shot("folder-back");

  step("gone again: Delete workspace takes it off the list and the page opens the next one");
  rmSync(rootPath, { recursive: true, force: true });
  await page.reload();
  await gone.getByRole("button", { name: "Delete workspace…" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete workspace?" });
  await confirm.getByText("Old notes").waitFor();
  await shot("delete-confirm");
  await confirm.getByRole("button", { name: "Delete workspace" }).click();
  await page.waitForURL((url) => !url.pathname.includes(workspaceId));
  await page.getByText("Start a conversation").waitFor();
  check((await page.locator(".rail-row", { hasText: "Old notes" }).count()) === 0, "the deleted workspace is still listed");
  await shot("next-workspace");
}
// What the gone folder answers, and the page's mark of the workspace as seen as it leaves it deleted.
body.allowedErrors = [/command workspace_(get_snapshot|mark_opened) answered 400: .*"kind":"not_found"/];

await journey("gone_workspace", body);
