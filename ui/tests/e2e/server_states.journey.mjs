// What the page says about the servers and sources a user did not start by hand, at
// 1280 × 800 and 800 × 600: an MCP server that is slow to start (server-everything behind
// a gate file the journey opens) is named as starting above the composer while the first
// message waits, then ready; one click on its badge turns it off for the conversation,
// says so and offers to turn it on again; started without a network, the bundled skill
// source says that its download failed and why.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { check, connectStandIn, journey, until } from "./kit.mjs";
import { launchVexa } from "./launch_vexa.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(here, "../../../tests/node/fixtures");
const everything = resolve(here, "../../../tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
// No network: every HTTPS request goes to a proxy that no resolver knows.
const OFFLINE = { GIT_ALLOW_PROTOCOL: "file:https", https_proxy: "http://offline.invalid:9", HTTPS_PROXY: "http://offline.invalid:9" };
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

/** Whether the element lies inside the viewport and is the topmost thing at its centre. */
const inView = async (locator) => {
  const d = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const top = document.elementFromPoint(x, y);
    const ok = !(r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) && !!top && (top === el || el.contains(top));
    return { ok, diag: JSON.stringify({ r, innerHeight, innerWidth, top: top?.outerHTML?.slice(0, 300), el: el.outerHTML.slice(0, 300), sy: scrollY }) };
  });
  if (!d.ok) console.log(`server_states: not in view: ${d.diag}`);
  return d.ok;
};

await journey(
  "server_states",
  async (ctx) => {
    const { page, model, step, shot, call } = ctx;
    const gates = mkdtempSync(join(tmpdir(), "vexa-gates-"));
    try {
      await connectStandIn(call, model);
      await page.goto(ctx.vexa.url);
      await page.waitForURL(/\/workspace\//);
      const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
      const notice = page.locator(".context-bar .context-notice");

      for (const size of SIZES) {
        const at = `${size.width}x${size.height}`;
        await page.setViewportSize(size);
        const name = `Everything ${at}`;
        const gate = join(gates, at);
        const server = await call("create_mcp_server", {
          request: {
            name,
            enabled: true,
            transport: { type: "stdio", command: process.execPath, args: [join(fixtures, "slow_start_mcp_server.mjs"), gate, everything, "stdio"] },
          },
        });
        await call("workspace_update_session_mcp", { request: { workspaceId, mcpServerIds: [server.id] } });
        await page.reload();
        const badge = page.getByRole("button", { name: new RegExp(name) });
        await badge.waitFor();

        step(`${at}: the first message waits for the server, and the page says which one is starting`);
        await model.script({ route: "chat", openai: [{ text: `Hello at ${at}.` }, { finish: "stop" }] });
        await page.locator(".composer-input").fill("Hello");
        await page.keyboard.press("Enter");
        await notice.getByText(`Starting MCP server “${name}”…`).waitFor();
        await badge.getByText("starting…").waitFor();
        check(await inView(notice), "the starting notice is in view");
        check(await inView(badge), "the starting badge is in view");
        check((await model.requests()).every((r) => r.route !== "chat"), "the model was asked before the server had started");
        await shot(`${at}-starting`);

        step(`${at}: once it is up, the page says it is ready and the reply comes`);
        writeFileSync(gate, "go");
        await notice.getByText(`MCP server “${name}” is ready.`).waitFor({ timeout: 60000 });
        await badge.getByText("ready").waitFor();
        await page.locator(".transcript .msg-assistant", { hasText: `Hello at ${at}.` }).waitFor({ timeout: 60000 });
        const offered = (await model.requests()).find((r) => r.route === "chat")?.json?.tools?.map((t) => t.function?.name) ?? [];
        check(offered.includes(`mcp__${server.id.slice(0, 8)}__echo`), `the model was offered the server's tools: ${offered.join(", ")}`);
        await shot(`${at}-ready`);
        await model.reset();

        step(`${at}: one click turns it off for the conversation, and the page says so`);
        check((await badge.getAttribute("aria-pressed")) === "true", "the badge reads as on");
        await badge.click();
        await until(async () => (await badge.getAttribute("aria-pressed")) === "false", "the badge to read as off");
        await badge.getByText("off", { exact: true }).waitFor();
        await notice.getByText(`“${name}” is off for this conversation: its tools are not offered.`).waitFor();
        const undo = notice.getByRole("button", { name: "Turn on again" });
        check(await inView(undo), "the undo is in view");
        await until(
          async () => (await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } })).disabledMcpServerIds?.includes(server.id),
          "the conversation to have the server off",
        );
        await shot(`${at}-off`);

        step(`${at}: the notice turns it on again`);
        await undo.click();
        await until(async () => (await badge.getAttribute("aria-pressed")) === "true", "the badge to read as on again");
        await until(async () => (await notice.innerText()).trim() === "", "the notice to go");
        check(await badge.evaluate((el) => el === document.activeElement), "the focus is back on the badge");
        const snapshot = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
        check(!snapshot.disabledMcpServerIds?.includes(server.id) && snapshot.selectedMcpServerIds?.includes(server.id), "the server is on again");
        await shot(`${at}-on-again`);
      }

      for (const size of SIZES) {
        const at = `${size.width}x${size.height}`;
        await page.setViewportSize(size);
        step(`${at}: offline, the bundled skill source says its download failed and why`);
        await page.getByRole("button", { name: "Open settings" }).click();
        const settings = page.getByRole("dialog", { name: "Settings", exact: true });
        await settings.getByRole("button", { name: "Skills", exact: true }).click();
        const card = settings.locator(".skill-source-card", { hasText: "VEXA Skills" });
        const reason = card.getByText("The skills could not be downloaded: Could not resolve proxy: offline.invalid.");
        await reason.waitFor();
        await card.getByText("Unavailable", { exact: true }).waitFor();
        check(!(await settings.getByText("Source path does not exist").count()), "the pane still says only that the folder is missing");
        await reason.scrollIntoViewIfNeeded();
        check(await inView(reason), "the reason is in view");
        await shot(`${at}-offline-skills`);
        await page.keyboard.press("Escape");
        await settings.waitFor({ state: "detached" });
      }
    } finally {
      rmSync(gates, { recursive: true, force: true });
    }
  },
  { launch: ({ home }) => launchVexa(undefined, { home, env: OFFLINE }) },
);
