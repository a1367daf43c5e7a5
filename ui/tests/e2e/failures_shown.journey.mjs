// Failures a user must be told about, each met as the user meets it: an attached MCP
// server whose command does not exist, a provider's usage limit, opening a file or folder from a browser on a
// headless vexa, a text file too large to preview whole, a Markdown file's image beside
// it, and vexa restarting under an open page.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, connectStandIn, journey, sleep, until } from "./kit.mjs";

// A 4 × 4 red PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGP4z8CAjJD5Q0ASAJ4MD/FB2uqQAAAAAElFTkSuQmCC";

function writeFiles(root) {
  const files = {
    "notes/big.txt": "A line of a long log file, repeated to well past the preview's cap.\n".repeat(22000), // ≈ 1.5 MB
    "docs/readme.md": "# Read me\n\nOur logo, beside this file:\n\n![logo](logo.png)\n\nAnd a missing one: ![gone](nothere.png)\n",
    "docs/logo.png": Buffer.from(PNG_BASE64, "base64"),
    "pics/photo.png": Buffer.from(PNG_BASE64, "base64"),
  };
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), content);
  }
}

async function body(ctx) {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const broken = await call("create_mcp_server", {
    request: { name: "Broken tools", enabled: true, transport: { type: "stdio", command: "vexa-no-such-mcp-server", args: [] } },
  });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
  await call("workspace_update_session_mcp", { request: { workspaceId, mcpServerIds: [broken.id] } });
  const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  writeFiles(rootPath);

  step("a turn with an MCP server that cannot start: its badge, the run's notice and its card say so");
  await page.reload();
  const badge = page.locator(".context-badge", { hasText: "Broken tools" });
  await badge.waitFor();
  await page.locator(".composer-input").fill("Use your tools, please");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Echo: Use your tools, please" }).waitFor();
  const notice = page.locator(".transcript .run-notice", { hasText: "MCP server “Broken tools” is unavailable" });
  await notice.waitFor();
  check((await notice.innerText()).includes("Failed to spawn stdio MCP server"), "the run's notice does not give the cause");
  await badge.getByText("unavailable").waitFor();
  check((await badge.getAttribute("title")).includes("Could not connect: Failed to spawn stdio MCP server"), "the badge's tooltip does not give the cause");
  await shot("mcp-notice-and-badge");
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.locator(".settings-tab", { hasText: "MCP Servers" }).click();
  await page.getByRole("tab", { name: /Configured/ }).click();
  const card = page.locator(".mcp-server-card", { hasText: "Broken tools" });
  await card.getByText("Could not connect: Failed to spawn stdio MCP server").waitFor();
  await shot("mcp-card");
  await page.keyboard.press("Escape");
  await page.locator(".mcp-pane").waitFor({ state: "detached" });

  step("a provider that answers a web page instead of a reply: the run says so and the question comes back");
  await ctx.model.script({ route: "chat", body: "<html><body>Sign in to the proxy</body></html>" });
  await page.locator(".composer-input").fill("Are you there?");
  await page.keyboard.press("Enter");
  await page.locator(".transcript").getByText("No response received from provider").waitFor();
  await until(async () => (await page.locator(".composer-input").inputValue()) === "Are you there?", "the question back in the input");
  await shot("no-reply-notice");
  await page.locator(".composer-input").fill("");

  step("a provider that answers HTTP 429: the run shows as a usage limit, not as a plain failure");
  await ctx.model.script({ route: "chat", status: 429, body: { error: { message: "Rate limit reached for requests" } } });
  await page.locator(".composer-input").fill("One more time?");
  await page.keyboard.press("Enter");
  const limit = page.locator(".transcript .run-error.run-error-limit", { hasText: "The provider's usage limit was reached: Rate limit reached for requests" });
  await limit.waitFor();
  check((await limit.innerText()).startsWith("⏳"), "the usage limit is not shown with its own mark");
  await until(async () => (await page.locator(".composer-input").inputValue()) === "One more time?", "the question back in the input");
  await shot("usage-limit");
  await page.locator(".composer-input").fill("");

  step("a 1.5 MB text file previews its start and says it is cut");
  await page.locator('button[title="Toggle artifacts panel"]').click();
  const tree = page.getByRole("complementary", { name: "artifacts drawer" });
  const row = (path) => tree.locator(`.artifact-row[data-path="${path}"] .artifact-row-main`);
  for (const folder of ["notes", "docs", "pics"]) {
    await until(async () => (await tree.locator(`.artifact-row[data-path="${folder}"]`).count()) > 0, `the tree to list ${folder}/`, { timeoutMs: 20000 });
    await sleep(300);
    if ((await row(`${folder}/${{ notes: "big.txt", docs: "readme.md", pics: "photo.png" }[folder]}`).count()) === 0)
      await tree.locator(`.artifact-row[data-path="${folder}"] .artifact-row-main`).click();
  }
  await row("notes/big.txt").click();
  const preview = page.getByRole("region", { name: "Artifact: big.txt" });
  await preview.getByText("only its first 200 KB are shown").waitFor();
  await preview.getByText("A line of a long log file").first().waitFor();
  await shot("cut-preview");

  step("\"Open in editor\" on a headless vexa says nothing could be opened");
  await preview.getByRole("button", { name: "Open in editor" }).click();
  await preview.getByText("Nothing could be opened").waitFor();
  await shot("open-in-editor");

  step("a Markdown file's relative image loads from beside the file; a missing one says so");
  await row("docs/readme.md").click();
  const readme = page.getByRole("region", { name: "Artifact: readme.md" });
  const logo = readme.locator('.preview-body img[alt="logo"]');
  await logo.waitFor();
  await until(() => logo.evaluate((img) => img.complete && img.naturalWidth === 4), "the relative image to load");
  check((await logo.getAttribute("src")).startsWith("data:image/png;base64,"), "the image was not read from the workspace");
  await readme.getByText("Image unavailable: gone").waitFor();
  await shot("markdown-image");

  step("an image clicked in Artifacts opens in the page; \"Open folder\" says nothing could be opened");
  await row("pics/photo.png").click();
  const photo = page.getByRole("region", { name: "Artifact: photo.png" }).locator(".preview-image img");
  await until(async () => (await photo.count()) > 0 && photo.evaluate((img) => img.complete && img.naturalWidth > 0), "the picture to show in the page");
  await shot("image-click");
  await tree.getByRole("button", { name: "Open the workspace folder in your file browser" }).click();
  // Read in the page in one step: the next snapshot poll clears the banner, maybe between two.
  const said = await page.waitForFunction(() => {
    const text = document.querySelector(".banner-error")?.innerText ?? "";
    return text.includes("Nothing could be opened") ? text : null;
  });
  const text = await said.jsonValue();
  check(text.startsWith("Nothing could be opened"), `the banner says: ${text}`);
  await shot("open-folder");

  step("vexa restarts: the open page says its session ended and how to open the app again");
  await ctx.vexa.stop({ keepHome: true });
  // What a request in flight as vexa went down meets, for certain: the browser's own report of
  // it is explained by the restart.
  await page.evaluate(
    () =>
      new Promise((done) => {
        const probe = new Image();
        probe.onload = probe.onerror = done;
        probe.src = "/ipc/not-there";
      }),
  );
  await ctx.relaunch({ stopped: true });
  const ended = page.getByRole("alertdialog", { name: "This page's session with VEXA has ended" });
  await ended.waitFor({ timeout: 20000 });
  check((await ended.innerText()).includes("Open VEXA again"), "the notice does not say how to open the app again");
  const shown = await page.evaluate(() => document.body.innerText);
  check(!shown.includes("HTTP 401"), "the page shows HTTP 401");
  check(!shown.includes("No workspaces yet"), "the page says there are no workspaces");
  await shot("session-ended");
}
body.allowedErrors = [
  // The missing image is asked for like any other.
  /command workspace_read_file_base64 answered 400: .*File not found: .*nothere\.png/,
  /command open_workspace_path answered 400: .*Nothing could be opened/,
  /answered 401/,
  /Failed to load resource: the server responded with a status of 401/,
  /\[[A-Za-z]+\] Failed to .*HTTP 401/,
];

await journey("failures_shown", body);
