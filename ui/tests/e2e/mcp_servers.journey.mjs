// MCP servers from the settings pane: server-everything added as a stdio server with a
// secret variable, attached to the conversation from the context bar, one of its tools
// called through the stand-in model with the result in the transcript, then edited (only
// the hint of the secret shown, the secret kept) and deleted. Escape over a pending OAuth
// login cancels it; a server whose sign-in is refused says so on the bar and signs in again
// from there; an HTTP server shows its origin's favicon, served on the page's origin.
import { spawn } from "node:child_process";
import { dirname, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const everything = resolve(here, "../../../tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const SECRET = "journey-secret-9876";
const oauthServer = resolve(here, "../../../tests/node/fixtures/oauth_mcp_server.mjs");
// A 2 x 2 PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==";

// The MCP server behind an OAuth authorization server of the tests (tests/node/fixtures).
async function startOAuthServer() {
  const child = spawn(process.execPath, [oauthServer], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolvePort, reject) => {
    child.once("exit", (code) => reject(new Error(`the OAuth server exited (${code})`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolvePort(Number(line.split(" ")[1])));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

const ipcName = (url) => decodeURIComponent(url).split("/ipc/")[1] ?? "";

async function openMcpPane(page) {
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.locator(".settings-tab", { hasText: "MCP Servers" }).click();
  await page.locator(".mcp-pane").waitFor();
}

await journey("mcp_servers", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);

  step("add server-everything as a stdio server with a secret variable");
  await openMcpPane(page);
  await page.getByText("Hosted OAuth Servers").waitFor();
  await shot("catalog");
  await page.getByRole("button", { name: "+ Add Custom" }).click();
  const form = page.locator(".mcp-form-dialog");
  await form.getByLabel("Name").fill("Everything");
  await form.getByLabel("Command").fill(process.execPath);
  await form.getByLabel("Arguments").fill(`${everything}\nstdio`);
  await form.getByRole("button", { name: "+ Add variable" }).click();
  await form.getByLabel("Environment variables key").fill("VEXA_JOURNEY_SECRET");
  await form.getByLabel("Environment variables value").fill(SECRET);
  await form.locator(".kv-secret input").check();
  await shot("form-filled");
  await form.getByRole("button", { name: "Create Server" }).click();
  await form.waitFor({ state: "detached" });
  await page.getByRole("tab", { name: /Configured/ }).click();
  const card = page.locator(".mcp-server-card", { hasText: "Everything" });
  await card.waitFor();
  check((await card.innerText()).includes("Stdio"), "the card names the stdio transport");
  const [server] = await call("get_mcp_servers");
  check(server.transport.env[0].hint === "9876" && server.transport.env[0].value === null, "the view carries only the hint");
  await shot("configured");
  await page.keyboard.press("Escape");

  step("attach it from the context bar's selector");
  await page.locator(".context-badge.add-mcp").click();
  const row = page.locator(".mcp-selector-row", { hasText: "Everything" });
  await row.getByRole("button", { name: "Add" }).click();
  await row.getByRole("button", { name: "Remove" }).waitFor();
  await page.getByRole("button", { name: "Close MCP server selector" }).click();
  await page.locator(".context-badge", { hasText: "Everything" }).waitFor();
  await shot("attached");

  step("a conversation calls its get-env tool through the stand-in model");
  const tool = `mcp__${server.id.slice(0, 8)}__get-env`;
  await model.script([
    { route: "chat", openai: [{ tool_call: { index: 0, id: "call_env", name: tool, arguments: "{}" } }, { finish: "tool_calls" }] },
    { route: "chat", openai: [{ text: "The environment is listed above." }, { finish: "stop" }] },
  ]);
  await page.locator(".composer-input").fill("Show me the server's environment");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "The environment is listed above." }).waitFor({ timeout: 60000 });
  const toolRow = page.locator(".tool-row").first();
  await toolRow.locator(".tool-row-header").click();
  await toolRow.locator(".tool-row-body", { hasText: SECRET }).waitFor();
  const requests = await model.requests();
  const offered = requests.find((r) => r.route === "chat")?.json?.tools?.map((t) => t.function?.name) ?? [];
  check(offered.includes(tool), `the model was offered ${tool}: ${offered.join(", ")}`);
  await shot("tool-called");

  step("edit it: only the hint is shown and the secret is kept");
  await openMcpPane(page);
  await page.getByRole("tab", { name: /Configured/ }).click();
  await page.locator(".mcp-server-card", { hasText: "Everything" }).getByRole("button", { name: "Edit" }).click();
  const edit = page.locator(".mcp-form-dialog");
  const value = edit.getByLabel("Environment variables value");
  check((await value.inputValue()) === "", "the stored secret is not shown");
  check((await value.getAttribute("placeholder")) === "••••9876 — enter to replace", "the hint is shown");
  await edit.getByLabel("Name").fill("Everything 2");
  await shot("editing");
  await edit.getByRole("button", { name: "Save Changes" }).click();
  await edit.waitFor({ state: "detached" });
  await page.locator(".mcp-server-card", { hasText: "Everything 2" }).waitFor();
  const [edited] = await call("get_mcp_servers");
  check(edited.name === "Everything 2" && edited.transport.env[0].hint === "9876", "the secret is kept through the edit");

  step("delete it");
  await page.locator(".mcp-server-card", { hasText: "Everything 2" }).getByRole("button", { name: "Delete" }).click();
  await page.getByText("No MCP servers configured yet.").waitFor();
  await until(async () => (await call("get_mcp_servers")).length === 0, "the server is gone");
  await shot("deleted");

  step("Escape over a pending OAuth login closes Settings, cancels the login and lets the page scroll");
  const oauth = await startOAuthServer();
  try {
    await page.route(
      (url) => ipcName(url.href) === "plugin:opener|open_url",
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: "null" }),
    );
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    await openMcpPane(page);
    await page.getByRole("button", { name: "+ Add Custom" }).click();
    const login = page.locator(".mcp-form-dialog");
    await login.getByLabel("Name").fill("Protected");
    await login.getByLabel("Transport").selectOption("http");
    await login.getByLabel("URL").fill(`${oauth.base}/mcp`);
    await login.getByLabel("Authentication").selectOption("oauth");
    const started = page.waitForResponse((r) => ipcName(r.url()) === "start_mcp_oauth_login");
    await login.locator('button[type="submit"]').click();
    const { loginId } = await (await started).json();
    await login.getByText("OAuth Login Started").waitFor();
    check((await page.evaluate(() => document.body.style.overflow)) === "hidden", "the open dialogs lock the page's scrolling");
    await shot("oauth-pending");
    // Its answer, not only the request: a finish that reached vexa before the cancel would
    // take the login and wait for a redirect that never comes.
    const cancelled = page.waitForResponse((r) => ipcName(r.url()) === "cancel_mcp_oauth_login", { timeout: 10000 });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    const cancel = await cancelled;
    check(cancel.status() === 200, `the cancel was answered ${cancel.status()}`);
    check(JSON.parse(cancel.request().postData() ?? "{}").loginId === loginId, "the pending login is the one cancelled");
    const finished = await call("finish_mcp_oauth_login", { loginId }).then(
      () => "finished",
      (e) => e.message,
    );
    check(/OAuth login session not found/.test(finished), `the login is gone on the native side: ${finished}`);
    check((await page.evaluate(() => document.body.style.overflow)) === "", "the page scrolls again after Settings closed");
    await shot("oauth-cancelled");
  } finally {
    oauth.stop();
  }

  step("a server whose sign-in is refused says so on the bar, whose Sign in signs in again from Settings");
  const guarded = await startOAuthServer();
  try {
    // The browser step: the fixture's authorization endpoint approves at once and redirects
    // to vexa's callback listener.
    const authorize = async (started) => {
      const { authorizationUrl } = await (await started).json();
      const answer = await fetch(authorizationUrl);
      check(answer.ok, `the redirect reached vexa's callback listener: ${answer.status}`);
    };
    await openMcpPane(page);
    await page.getByRole("button", { name: "+ Add Custom" }).click();
    const form = page.locator(".mcp-form-dialog");
    await form.getByLabel("Name").fill("Guarded");
    await form.getByLabel("Transport").selectOption("http");
    await form.getByLabel("URL").fill(`${guarded.base}/mcp`);
    await form.getByLabel("Authentication").selectOption("oauth");
    let started = page.waitForResponse((r) => ipcName(r.url()) === "start_mcp_oauth_login");
    await form.locator('button[type="submit"]').click();
    await authorize(started);
    await form.getByRole("button", { name: "Finish Connection" }).click();
    await form.waitFor({ state: "detached" });
    await page.getByRole("tab", { name: /Configured/ }).click();
    const card = page.locator(".mcp-server-card", { hasText: "Guarded" });
    await card.locator(".mcp-sign-in", { hasText: "Signed in." }).waitFor();
    await shot("signed-in");
    await page.keyboard.press("Escape");
    const server = (await call("get_mcp_servers")).find((s) => s.name === "Guarded");
    await page.locator(".context-badge.add-mcp").click();
    await page.locator(".mcp-selector-row", { hasText: "Guarded" }).getByRole("button", { name: "Add" }).click();
    await page.getByRole("button", { name: "Close MCP server selector" }).click();

    await fetch(`${guarded.base}/test/revoke`, { method: "POST" });
    await call("retry_mcp_server", { id: server.id });
    await page.reload();
    const notice = page.locator(".context-notice-sign_in");
    await notice.getByText("MCP server “Guarded” needs a new sign-in: the authorization server refused to renew the sign-in", { exact: false }).waitFor();
    await page.locator(".context-badge.mcp-sign_in", { hasText: "Guarded" }).waitFor();
    await shot("sign-in-needed");
    started = page.waitForResponse((r) => ipcName(r.url()) === "start_mcp_oauth_login");
    await notice.getByRole("button", { name: "Sign in" }).click();
    const again = page.locator(".mcp-form-dialog");
    await again.getByText("OAuth Login Started").waitFor();
    await again.getByText("Sign-in needed: the authorization server refused to renew the sign-in", { exact: false }).waitFor();
    await authorize(started);
    await again.getByRole("button", { name: "Finish Connection" }).click();
    await again.waitFor({ state: "detached" });
    await page.locator(".mcp-server-card", { hasText: "Guarded" }).locator(".mcp-sign-in", { hasText: "Signed in." }).waitFor();
    await page.keyboard.press("Escape");
    await notice.waitFor({ state: "detached" });
    await shot("signed-in-again");
    await call("delete_mcp_server", { id: server.id });
  } finally {
    guarded.stop();
  }

  step("an HTTP server shows its origin's favicon, fetched by vexa and served on the page's origin");
  await model.script([
    { route: "/favicon.ico", status: 200, headers: { "Content-Type": "image/png" }, chunks: [{ base64: PNG_BASE64 }] },
  ]);
  await call("create_mcp_server", {
    request: { name: "Docs Server", enabled: true, transport: { type: "http", url: `http://127.0.0.1:${model.port}/mcp` } },
  });
  await page.reload();
  await page.locator(".context-badge.add-mcp").click();
  const docs = page.locator(".mcp-selector-row", { hasText: "Docs Server" });
  const avatar = docs.locator("img.mcp-avatar");
  await until(() => avatar.evaluate((img) => img.complete && img.naturalWidth === 2), "the favicon to load");
  const src = await avatar.getAttribute("src");
  check(src.startsWith("/mcp-favicons/"), `the favicon comes from the page's own origin: ${src}`);
  check((await model.requests()).filter((r) => r.path === "/favicon.ico").length === 1, "vexa fetched the favicon once");
  await shot("favicon");
});
