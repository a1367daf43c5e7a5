// OAuth logins of the built vexa against real authorization servers (oidc-provider, from
// the npm registry, and Debian's Authlib) protecting small MCP servers
// (fixtures/oidc_mcp_servers.mjs, fixtures/authlib_mcp_servers.py), all on 127.0.0.1. Each login goes through the commands the settings page uses (start, finish,
// retry, save), with its browser step in Debian's Chromium: the authorization server's own
// login and consent pages, then the redirect to vexa's callback listener. One case a row.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { openBrowser } from "../../ui/tests/e2e/browser.mjs";
import { bridgeClient, check } from "../../ui/tests/e2e/kit.mjs";
import { launchVexa } from "../../ui/tests/e2e/launch_vexa.mjs";

const bin = process.env.VEXA_BIN_DIR;
const vexaBin = bin && join(bin, "vexa");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
if (!vexaBin || !existsSync(vexaBin) || !existsSync(chromium)) {
  console.error(`needs the built vexa (VEXA_BIN_DIR, got ${bin}) and Chromium at ${chromium}`);
  process.exit(1);
}

// `program` prints its servers as one JSON line and ends when its input closes.
function startFixture(program, script) {
  const child = spawn(program, [script], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`the authorization server fixture exited (${code})`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolve({ ...JSON.parse(line), stop: () => child.stdin.end() }));
  });
}

const home = mkdtempSync(join(tmpdir(), "vexa-oauth-home-"));
const fixtures = [
  await startFixture(process.execPath, "fixtures/oidc_mcp_servers.mjs"),
  await startFixture("/usr/bin/python3", "fixtures/authlib_mcp_servers.py"),
];
const servers = Object.assign({}, ...fixtures.map((f) => f.servers));
let vexa = await launchVexa(vexaBin, { home });
let call = bridgeClient(vexa.url);
const browser = await openBrowser();
const { page } = browser;
// Nothing leaves the machine (the authorization server's pages name a web font).
await page.context().route(
  (url) => url.hostname !== "127.0.0.1",
  (route) => route.abort(),
);

const test = (server, path, init) => fetch(new URL(path, server.replace(/\/mcp$/, "/")), init).then((r) => r.json());
const log = (server) => test(server, "/test/log");

// One login: started as the settings page starts it, the browser through the
// authorization server's pages to vexa's callback, finished.
async function signIn(request) {
  const login = await call("start_mcp_oauth_login", { request: { enabled: true, scopes: [], ...request } });
  await page.goto(login.authorizationUrl);
  for (let steps = 0; !new URL(page.url()).pathname.endsWith("/oauth/mcp/callback"); steps++) {
    check(steps < 6, `the browser reached vexa's callback; it is at ${page.url()}: ${await page.innerText("body")}`);
    const from = page.url();
    const login = page.locator('input[name="login"]');
    if (await login.count()) {
      await login.fill("vexa-user");
      await page.locator('input[name="password"]').fill("any");
    }
    await page.locator('button[type="submit"]').first().click();
    await page.waitForURL((url) => url.href !== from);
    await page.waitForLoadState();
  }
  return call("finish_mcp_oauth_login", { loginId: login.loginId });
}

// Connects and lists its tools now, as the server card's Retry does.
const retry = (view) => call("retry_mcp_server", { id: view.id });
// Saves the server unchanged (its "Save Changes"): the next use connects afresh.
const save = (view, url) =>
  call("update_mcp_server", {
    request: { id: view.id, name: view.name, enabled: true, transport: { type: "http", url, headers: [] }, auth: { type: "oauth", scopes: view.auth.scopes } },
  });

function signedIn(view, label) {
  check(!view.connectionError, `${label}: the server connected and listed its tools: ${view.connectionError}`);
  check(view.auth.connected && !view.auth.needs_login, `${label}: the view says signed in: ${JSON.stringify(view.auth)}`);
}

// Every token of the server's grants revoked at the authorization server: the one refresh
// it refuses means a new sign-in, which works.
function revokedTokens(name, server) {
  return {
    name,
    server,
    async check(url, view) {
      signedIn(await retry(view), `${this.name} (before)`);
      await test(url, "/test/revoke", { method: "POST" });
      const before = (await log(url)).length;
      const refused = await retry(await save(view, url));
      const refreshes = (await log(url)).slice(before).filter((e) => e.grant_type === "refresh_token");
      check(refreshes.length === 1 && refreshes[0].error === "invalid_grant", `one refresh, refused: ${JSON.stringify(refreshes)}`);
      check(refused.connectionError && refused.auth.needs_login && /refused/.test(refused.auth.last_error ?? ""), `sign-in needed, and why: ${JSON.stringify(refused)}`);
      signedIn(await retry(await signIn({ serverId: view.id, name: view.name, url })), `${this.name} (signed in again)`);
    },
  };
}

// The registration's answer decides how the client authenticates (RFC 7591 §3.2.1): the
// code exchange and a refresh after the access token was refused both go as `auth`, and
// the issued secret is kept only where that method needs it.
function registeredAs(name, server, auth) {
  return {
    name,
    server,
    async check(url, view, seen) {
      const registration = seen.find((e) => e.type === "registration");
      check(registration?.client_secret && registration.token_endpoint_auth_method === auth, `registered as ${auth}, with a secret: ${JSON.stringify(seen)}`);
      const exchange = seen.filter((e) => e.grant_type === "authorization_code");
      check(exchange.length === 1 && exchange[0].status === 200 && exchange[0].auth === auth, `the code exchange went as ${auth}: ${JSON.stringify(exchange)}`);
      check(view.auth.client_secret_configured === (auth !== "none"), `a secret is kept only for ${auth} that needs one: ${JSON.stringify(view.auth)}`);
      signedIn(await retry(view), `${this.name} (before)`);
      await test(url, "/test/expire", { method: "POST" });
      const before = (await log(url)).length;
      signedIn(await retry(await save(view, url)), `${this.name} (refreshed)`);
      const refreshes = (await log(url)).slice(before).filter((e) => e.grant_type === "refresh_token");
      check(refreshes.length === 1 && refreshes[0].status === 200 && refreshes[0].auth === auth, `one refresh, as ${auth}: ${JSON.stringify(refreshes)}`);
    },
  };
}

// Each row: a login and what the authorization server and vexa must show for it.
const cases = [
  {
    name: "no scope typed: the scope of the 401 challenge",
    server: "challenge",
    async check(url, view, seen) {
      check(seen.find((e) => e.type === "authorize")?.scope === "mcp:tools", `asked for mcp:tools: ${JSON.stringify(seen)}`);
      signedIn(await retry(view), this.name);
    },
  },
  {
    name: "no scope typed: the resource's scopes_supported",
    server: "supported",
    async check(url, view, seen) {
      check(seen.find((e) => e.type === "authorize")?.scope === "mcp:tools", `asked for mcp:tools: ${JSON.stringify(seen)}`);
      signedIn(await retry(view), this.name);
    },
  },
  {
    name: "scopes typed win",
    server: "challenge",
    scopes: ["mcp:tools", "mcp:admin"],
    async check(url, view, seen) {
      check(seen.find((e) => e.type === "authorize")?.scope === "mcp:tools mcp:admin", `asked for the typed scopes: ${JSON.stringify(seen)}`);
      check(JSON.stringify(view.auth.scopes) === '["mcp:tools","mcp:admin"]', `the typed scopes are kept: ${view.auth.scopes}`);
      signedIn(await retry(view), this.name);
    },
  },
  {
    name: "a server at its origin",
    server: "pathless",
    async check(url, view, seen) {
      const resources = seen.filter((e) => e.resource !== undefined).map((e) => e.resource);
      check(resources.length > 0 && resources.every((r) => r === url), `the resource is ${url} as published: ${JSON.stringify(seen)}`);
      signedIn(await retry(view), this.name);
    },
  },
  {
    name: "step-up: more access for the named scopes",
    server: "stepup",
    async check(url, view, seen) {
      const short = await retry(view);
      check(short.connectionError && short.auth.needs_login, `a 403 leaves the server asking for a sign-in: ${JSON.stringify(short)}`);
      check(JSON.stringify(short.auth.needed_scopes) === '["mcp:admin"]', `more access for mcp:admin: ${JSON.stringify(short.auth)}`);
      const before = (await log(url)).length;
      const again = await signIn({ serverId: view.id, name: view.name, url });
      const asked = (await log(url)).slice(before).find((e) => e.type === "authorize")?.scope;
      check(asked === "mcp:tools mcp:admin", `the new sign-in asks for the held and the named scopes: ${asked}`);
      signedIn(await retry(again), this.name);
    },
  },
  revokedTokens("revoked tokens", "revoked"),
  {
    name: "refresh and rotation",
    server: "rotation",
    async check(url, view) {
      // The access token refused (401) before its time: one refresh each; the authorization
      // server rotates the refresh token, and refuses a used one.
      const before = (await log(url)).length;
      signedIn(await retry(view), `${this.name} (before)`);
      for (const round of ["first", "second"]) {
        await test(url, "/test/expire", { method: "POST" });
        signedIn(await retry(await save(view, url)), `${this.name} (${round} refresh)`);
      }
      const refreshes = (await log(url)).slice(before).filter((e) => e.grant_type === "refresh_token");
      check(refreshes.length === 2 && refreshes.every((e) => e.status === 200), `two refreshes, each with the rotated token: ${JSON.stringify(refreshes)}`);
    },
  },
  {
    name: "a confidential client across a restart of vexa",
    server: "confidential",
    async check(url, view) {
      check(view.auth.client_secret_configured, `the issued secret is stored: ${JSON.stringify(view.auth)}`);
      await vexa.stop({ keepHome: true });
      vexa = await launchVexa(vexaBin, { home });
      call = bridgeClient(vexa.url);
      await test(url, "/test/expire", { method: "POST" });
      const before = (await log(url)).length;
      signedIn(await retry(view), this.name);
      const refreshes = (await log(url)).slice(before).filter((e) => e.grant_type === "refresh_token");
      check(refreshes.length === 1 && refreshes[0].status === 200 && refreshes[0].auth === "client_secret_basic", `the refresh authenticates with the issued secret: ${JSON.stringify(refreshes)}`);
    },
  },
  registeredAs("Authlib: registered as a public client, with a secret issued all the same", "authlib", "none"),
  revokedTokens("Authlib: revoked tokens", "authlib_revoked"),
  registeredAs("Authlib: registered as client_secret_basic", "authlib_basic", "client_secret_basic"),
];

let failed = 0;
try {
  for (const c of cases) {
    const url = servers[c.server];
    try {
      const before = (await log(url)).length;
      const view = await signIn({ name: c.server, url, scopes: c.scopes ?? [] });
      check(view.auth.type === "oauth" && view.auth.connected, `the login is in place: ${JSON.stringify(view.auth)}`);
      await c.check(url, view, (await log(url)).slice(before));
      console.log(`ok ${c.name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED ${c.name}: ${e?.stack ?? e}`);
    }
  }
} finally {
  await browser.close().catch(() => {});
  await vexa.stop().catch(() => {});
  rmSync(home, { recursive: true, force: true });
  for (const f of fixtures) f.stop();
}
console.log(`${cases.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
