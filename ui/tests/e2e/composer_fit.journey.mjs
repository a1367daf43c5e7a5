// What fits where, at 800 × 600 and 1280 × 800 (and 1600 × 900 for a preview beside the
// conversation): with a working and a failed MCP server attached, "Add MCP" stays inside
// the composer and opens its list, Retry is whole, the failure's long text stands whole in
// the conversation and in two lines in the bar (whole again while Retry has the focus),
// and the conversation keeps most of the window; with the artifacts drawer and a preview
// open, neither the conversation nor the composer lies under the preview or the drawer;
// the MCP catalog's cards keep each category on one line and their descriptions readable.
import { writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { check, connectStandIn, journey } from "./kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const everything = resolve(here, "../../../tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const FAILURE =
  "Error: could not connect to the warehouse database at postgres://warehouse.internal:5432/analytics: connection refused " +
  "(is the server running and accepting TCP/IP connections on port 5432?)";
const SIZES = [
  { width: 800, height: 600 },
  { width: 1280, height: 800 },
];

/** Boxes of the page's parts, and whether each element is the topmost thing at its centre. */
const boxes = (page, selectors) =>
  page.evaluate((wanted) => {
    const out = {};
    for (const [name, selector] of Object.entries(wanted)) {
      const el = document.querySelector(selector);
      if (!el) {
        out[name] = null;
        continue;
      }
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      out[name] = {
        left: r.left,
        top: r.top,
        right: r.right,
        bottom: r.bottom,
        width: r.width,
        height: r.height,
        topmost: !!top && (top === el || el.contains(top)),
        cut: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1,
        shown: getComputedStyle(el).visibility !== "hidden",
      };
    }
    return out;
  }, selectors);
const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

await journey("composer_fit", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
  const good = await call("create_mcp_server", {
    request: { name: "Everything", enabled: true, transport: { type: "stdio", command: process.execPath, args: [everything, "stdio"] } },
  });
  const bad = await call("create_mcp_server", {
    request: {
      name: "Warehouse tools",
      enabled: true,
      transport: { type: "stdio", command: process.execPath, args: ["-e", `console.error(${JSON.stringify(FAILURE)}); process.exit(3)`] },
    },
  });
  await call("workspace_update_session_mcp", { request: { workspaceId, mcpServerIds: [good.id, bad.id] } });
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  writeFileSync(join(rootPath, "notes.md"), `# Notes\n\n${"The worker is slow on Mondays. ".repeat(40)}\n`);
  await page.reload();

  step("a message with both servers attached: one starts, one fails");
  await model.script({ route: "chat", openai: [{ text: `Hello there. ${"More words follow here. ".repeat(30)}` }, { finish: "stop" }] });
  await page.locator(".composer-input").fill("Hello");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Hello there." }).waitFor({ timeout: 60000 });
  const notice = page.locator(".context-bar .context-notice");
  await notice.getByText("MCP server “Warehouse tools” is unavailable").waitFor({ timeout: 60000 });
  await page.locator(".transcript", { hasText: "accepting TCP/IP connections on port 5432" }).waitFor();

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    step(`${at}: Add MCP and Retry are whole and inside the composer, the error stands whole once, the conversation keeps its room`);
    const b = await boxes(page, {
      composer: ".composer",
      add: ".context-bar .add-mcp",
      retry: ".context-notice .btn",
      text: ".context-notice-text",
      transcript: ".chat-area .transcript",
      header: ".workspace-header",
    });
    check(inside(b.add, b.composer) && b.add.topmost, `Add MCP is not whole inside the composer, on top: ${JSON.stringify(b.add)} in ${JSON.stringify(b.composer)}`);
    check(inside(b.retry, b.composer) && b.retry.topmost && !b.retry.cut, `Retry is cut or hidden: ${JSON.stringify(b.retry)}`);
    const lines = await page.locator(".context-notice-text").evaluate((el) => Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)));
    check(lines <= 2 && b.text.cut, `the bar repeats the whole error in ${lines} lines`);
    check((await notice.innerText()).includes(FAILURE), "the bar's notice lost the error for assistive technology");
    const room = b.composer.top - b.header.bottom;
    check(b.transcript.height >= 0.6 * room, `the conversation keeps ${Math.round(b.transcript.height)} px of the ${Math.round(room)} px above the composer`);
    await shot(`${at}-servers`);

    step(`${at}: Retry reached by the keyboard shows the whole error, a click on it does not move it; Add MCP opens the server list`);
    const retry = notice.getByRole("button", { name: "Retry" });
    await retry.focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    check(await retry.evaluate((el) => el === document.activeElement), "Tab did not come back to Retry");
    check(!(await boxes(page, { text: ".context-notice-text" })).text.cut, "the error stays cut while Retry has the focus");
    await shot(`${at}-retry-focused`);
    await page.locator(".composer-input").focus();
    const before = (await boxes(page, { retry: ".context-notice .btn" })).retry;
    await page.mouse.move(before.left + before.width / 2, before.top + before.height / 2);
    await page.mouse.down();
    const pressed = (await boxes(page, { retry: ".context-notice .btn" })).retry;
    await page.mouse.up();
    check(Math.abs(pressed.top - before.top) < 1 && pressed.topmost, `Retry moved from under the pointer as it was pressed: ${JSON.stringify([before, pressed])}`);
    await page.locator(".context-bar .add-mcp").click();
    const selector = page.getByRole("dialog", { name: "MCP Servers" });
    await selector.waitFor();
    await selector.getByRole("button", { name: "Close MCP server selector" }).click();
    await selector.waitFor({ state: "detached" });
  }

  for (const size of [...SIZES.slice(1), { width: 1600, height: 900 }]) {
    const at = `${size.width}x${size.height}`;
    await page.setViewportSize(size);
    step(`${at}: the artifacts drawer and a preview: nothing lies under the preview or the drawer`);
    const toggle = page.locator('button[title="Toggle artifacts panel"]');
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
    await page.locator('.artifact-tree .artifact-row[data-path="notes.md"] .artifact-row-main').click();
    await page.getByRole("region", { name: /notes\.md/ }).getByText("The worker is slow").first().waitFor();
    // The panels slide in and the column's inset eases over 0.22 s.
    await page.waitForTimeout(400);
    const b = await boxes(page, { composer: ".composer", chat: ".chat-area", preview: ".preview-panel", drawer: ".workspace-drawer" });
    const side = await page.locator(".workspace-body").getAttribute("data-side");
    check(overlap(b.composer, b.preview) === 0 && overlap(b.composer, b.drawer) === 0, `the composer lies under a panel (${side}): ${JSON.stringify(b)}`);
    if (b.chat.shown) {
      check(overlap(b.chat, b.preview) === 0 && overlap(b.chat, b.drawer) === 0, `the conversation lies under a panel (${side}): ${JSON.stringify(b)}`);
      check(b.chat.width >= 420 && b.composer.width >= 420, `the conversation beside the preview is ${Math.round(b.chat.width)} px wide`);
    }
    check(size.width < 1600 || side === "split", `at ${at} the preview hides the conversation (${side})`);
    await shot(`${at}-preview`);
    await page.getByRole("button", { name: "Close preview" }).click();
    await toggle.click();
  }

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;
    await page.setViewportSize(size);
    step(`${at}: the MCP catalog's cards: one line per category, descriptions readable`);
    await page.getByRole("button", { name: "Open settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("button", { name: "MCP Servers" }).click();
    await dialog.locator(".mcp-catalog-card").first().waitFor();
    const cards = await dialog.locator(".mcp-catalog-card").evaluateAll((all) =>
      all.map((card) => {
        const pill = card.querySelector(".picker-card-text > .tag");
        const text = card.querySelector(".picker-card-description");
        const lineHeight = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4;
        return {
          name: card.querySelector(".picker-card-name")?.textContent,
          pillLines: Math.round(pill.clientHeight / lineHeight(pill)),
          pillWhole: pill.scrollWidth <= pill.clientWidth + 1,
          // What the description shows, in characters of its width.
          textWidth: text.clientWidth,
          textLines: Math.round(text.clientHeight / lineHeight(text)),
        };
      }),
    );
    for (const c of cards) {
      check(c.pillLines === 1 && c.pillWhole, `the category of “${c.name}” takes ${c.pillLines} lines or is cut`);
      check(c.textWidth >= 200 && c.textLines >= 1, `the description of “${c.name}” has ${c.textWidth} px`);
    }
    await shot(`${at}-catalog`);
    await page.keyboard.press("Escape");
  }
});
