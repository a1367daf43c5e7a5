// Main's settings on the first day: the Default workspace was made before any provider
// connection, so its main agent names none and runs on the first enabled one; its settings
// are saved so. Once it names one, taking the last one away is refused with the reason.
import { check, connectStandIn, journey } from "./kit.mjs";

const rail = (page, title) => page.locator(".rail-row", { hasText: title });

await journey("main_settings", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const connection = await connectStandIn(call, model);
  const workspaceId = (await call("workspace_list")).find((w) => w.title === "Default").id;
  await page.goto(ctx.vexa.url);
  await page.waitForURL(new RegExp(workspaceId));
  const openMain = async () => {
    await rail(page, "Default").first().getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Workspace settings" });
    await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Main", exact: true }).click();
    await dialog.getByRole("heading", { name: "Main agent" }).waitFor();
    return dialog;
  };

  step("the main agent names no connection: the pane says what it runs on, and its edit is saved");
  let dialog = await openMain();
  await dialog.getByText("None chosen: the agent runs on the first enabled connection.").waitFor();
  await dialog.getByLabel("Description").fill("Answer briefly.");
  await shot("first-day-main");
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  dialog = await openMain();
  check((await dialog.getByLabel("Description").inputValue()) === "Answer briefly.", "the description was not saved");

  step("once it names a connection, taking the last one away is refused");
  await dialog.getByLabel("Provider connection to add").selectOption({ value: connection.id });
  await dialog.getByRole("button", { name: "Add", exact: true }).first().click();
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  dialog = await openMain();
  await dialog.getByRole("button", { name: "Remove Stand-in" }).click();
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.getByText("Select at least one provider connection.").first().waitFor();
  await shot("last-connection-refused");
  check((await call("workspace_list_agents", { workspaceId })).find((a) => a.isDefault).providerConnectionIds.length === 1, "the connection was taken away");
});
