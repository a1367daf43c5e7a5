// Tool cards of runs whose model reuses a call id: two runs both call "call_0" (a write,
// then a listing); each card shows its own run's call, live and after a reload.
import { join } from "node:path";
import { check, connectStandIn, journey } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }, { finish: "stop" }] });

async function cards(page) {
  const rows = page.locator(".transcript .tool-row-header");
  const out = [];
  for (let i = 0; i < (await rows.count()); i++)
    out.push({
      verb: (await rows.nth(i).locator(".tool-row-verb").innerText()).trim(),
      argument: ((await rows.nth(i).locator(".tool-row-arg").textContent().catch(() => "")) ?? "").trim(),
    });
  return out;
}

function checkCards(list, rootPath, when) {
  check(list.length === 2, `${when}: two tool cards, got ${JSON.stringify(list)}`);
  const [write, listing] = list;
  check(write.verb === "Write" && write.argument.includes("w.txt"), `${when}: the first card is run 1's write: ${JSON.stringify(write)}`);
  check(
    listing.verb === "List" && !listing.argument.includes("w.txt") && listing.argument.includes("listed"),
    `${when}: the second card shows run 2's own listing: ${JSON.stringify(listing)}`,
  );
}

await journey("tool_cards", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });

  step("run 1 writes w.txt with call_0; run 2 lists a folder with call_0 again");
  await model.script([
    toolTurn("call_0", "fs_write", { path: join(rootPath, "listed", "w.txt"), content: "hello", createParents: true }),
    textTurn("Wrote it."),
    toolTurn("call_0", "fs_list", { path: join(rootPath, "listed") }),
    textTurn("Listed it."),
  ]);
  await page.locator(".composer-input").fill("Write w.txt");
  await page.keyboard.press("Enter");
  await page.getByText("Wrote it.").waitFor({ timeout: 60000 });
  await page.locator(".composer-input").fill("List the folder");
  await page.keyboard.press("Enter");
  await page.getByText("Listed it.").waitFor({ timeout: 60000 });
  checkCards(await cards(page), rootPath, "live");
  await shot("two-runs");

  step("after a reload the stored messages join their own run's call");
  await page.reload();
  await page.getByText("Listed it.").waitFor();
  checkCards(await cards(page), rootPath, "reloaded");
  await shot("reloaded");
});
