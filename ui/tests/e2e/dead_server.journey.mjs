// An attached MCP server that never answers (a stdio command that waits for a network it
// does not have) costs the first message its 30 s once: the bar then says it is unavailable,
// with the command, that it did not answer within 30 s, its last words on stderr and what to
// do; the next message is answered without waiting for it again; the retry, once the server
// can start, brings it back and its tools are offered again.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(here, "../../../tests/node/fixtures");
const everything = resolve(here, "../../../tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const NAME = "Offline tools";

await journey("dead_server", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const gates = mkdtempSync(join(tmpdir(), "vexa-gates-"));
  const gate = join(gates, "network");
  try {
    await connectStandIn(call, model);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
    const server = await call("create_mcp_server", {
      request: { name: NAME, enabled: true, transport: { type: "stdio", command: process.execPath, args: [join(fixtures, "slow_start_mcp_server.mjs"), gate, everything, "stdio"] } },
    });
    await call("workspace_update_session_mcp", { request: { workspaceId, mcpServerIds: [server.id] } });
    await page.reload();
    const notice = page.locator(".context-bar .context-notice");
    const badge = page.getByRole("button", { name: new RegExp(NAME) });
    await badge.waitFor();
    const input = page.locator(".composer-input");
    const chats = async () => (await model.requests()).filter((r) => r.route === "chat");

    step("the first message waits for the server, which never answers, once");
    await model.script({ route: "chat", openai: [{ text: "First answer." }, { finish: "stop" }] });
    await input.fill("First");
    await page.keyboard.press("Enter");
    await notice.getByText(`Starting MCP server “${NAME}”…`).waitFor();
    await page.locator(".transcript .msg-assistant", { hasText: "First answer." }).waitFor({ timeout: 90000 });
    await notice.getByText(`MCP server “${NAME}” is unavailable`).waitFor();
    const said = await notice.innerText();
    for (const part of ["did not answer within 30 s", "slow_start_mcp_server.mjs", `Waiting for ${gate} before starting`, "Check that the command starts the server", "retry"])
      check(said.includes(part), `the notice does not say “${part}”: ${said}`);
    await badge.getByText("unavailable").waitFor();
    check((await badge.getAttribute("title")).includes("did not answer within 30 s"), "the badge's tooltip does not give the reason");
    const retry = notice.getByRole("button", { name: "Retry" });
    await retry.waitFor();
    await shot("unavailable");

    step("the next message is answered without waiting for the server again");
    await model.reset();
    await model.script({ route: "chat", openai: [{ text: "Second answer." }, { finish: "stop" }] });
    // Whether the bar ever says the server is starting while the message is answered.
    await page.evaluate(() => {
      window.__startingAgain = false;
      const seen = () => {
        if (document.querySelector(".context-bar .context-notice")?.textContent?.includes("Starting MCP server")) window.__startingAgain = true;
      };
      window.__watchStarts = new MutationObserver(seen);
      window.__watchStarts.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    const sent = Date.now();
    await input.fill("Second");
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-assistant", { hasText: "Second answer." }).waitFor({ timeout: 60000 });
    console.log(`dead_server: the second message was answered in ${Date.now() - sent} ms`);
    check(!(await page.evaluate(() => (window.__watchStarts.disconnect(), window.__startingAgain))), "the bar said the server was starting again");
    const offered = (await chats())[0]?.json?.tools?.map((t) => t.function?.name) ?? [];
    check(!offered.some((n) => n.startsWith(`mcp__${server.id.slice(0, 8)}`)), "the unavailable server's tools were offered");
    await notice.getByText(`MCP server “${NAME}” is unavailable`).waitFor();
    await shot("answered-without-waiting");

    step("Settings says the same, and offers the retry there too");
    await page.getByRole("button", { name: "Open settings" }).click();
    await page.locator(".settings-tab", { hasText: "MCP Servers" }).click();
    await page.getByRole("tab", { name: /Configured/ }).click();
    const card = page.locator(".mcp-server-card", { hasText: NAME });
    await card.getByText("did not answer within 30 s", { exact: false }).waitFor();
    await card.getByRole("button", { name: "Retry" }).waitFor();
    await shot("settings-card");
    await page.keyboard.press("Escape");
    await page.locator(".mcp-pane").waitFor({ state: "detached" });

    step("once the server can start, the retry brings it back and its tools are offered again");
    writeFileSync(gate, "up");
    await retry.click();
    await badge.getByText("ready").waitFor({ timeout: 60000 });
    await notice.getByText(`MCP server “${NAME}” is ready.`).waitFor();
    await until(async () => (await notice.getByRole("button", { name: "Retry" }).count()) === 0, "the retry to go");
    await shot("retried");
    await model.reset();
    await model.script({ route: "chat", openai: [{ text: "Third answer." }, { finish: "stop" }] });
    await input.fill("Third");
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-assistant", { hasText: "Third answer." }).waitFor({ timeout: 60000 });
    const again = (await chats())[0]?.json?.tools?.map((t) => t.function?.name) ?? [];
    check(again.includes(`mcp__${server.id.slice(0, 8)}__echo`), `the server's tools are not offered again: ${again.join(", ")}`);
  } finally {
    rmSync(gates, { recursive: true, force: true });
  }
});
