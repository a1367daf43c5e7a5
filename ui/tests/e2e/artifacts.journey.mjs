// What an agent made, seen and handled on the workspace page: the stand-in model writes a
// small site; the tree shows it; the preview renders the page with its inlined styles in a
// sandboxed frame; links route (internal in the panel, external to the opener, climbing
// ones stay inside); two-click delete; a drag moves a file into a folder; a pasted image is
// stored and shows in the transcript; a source file at the read cap previews smoothly.
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }, { finish: "stop" }] });

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#c00"/></svg>`;
const FILES = {
  "site/index.html": `<!DOCTYPE html><html><head><link rel="stylesheet" href="css/main.css"></head><body>
<h1 id="title">Hello</h1><img id="logo" src="img/logo.svg" alt="logo">
<p><a id="about" href="about.html">About</a> <a id="ext" href="https://example.com/page">Out</a>
<a id="climb" href="../../../../../etc/hostname">Climb</a></p>
<script src="js/app.js"></script></body></html>`,
  "site/about.html": `<html><body><h1 id="about-title">About us</h1></body></html>`,
  "site/css/main.css": `@import "../shared/base.css";\nbody { background-image: url(img/bg.svg); }`,
  "site/shared/base.css": `h1 { color: rgb(1, 2, 3); }`,
  "site/css/img/bg.svg": SVG,
  "site/img/logo.svg": SVG,
  "site/js/app.js": `document.body.dataset.ran = "yes"; const s = "</script><b id=escaped>";`,
};

// A one-pixel PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

async function body(ctx) {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  const opened = [];
  const reads = [];
  await page.route(
    (url) => decodeURIComponent(url.pathname).endsWith("plugin:opener|open_url"),
    async (route) => {
      opened.push(JSON.parse(route.request().postData() ?? "{}").url);
      await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    },
  );
  page.on("request", (r) => {
    const name = decodeURIComponent(r.url().split("/ipc/")[1] ?? "");
    if (name.startsWith("workspace_read_file")) reads.push(JSON.parse(r.postData() ?? "{}").request?.path);
  });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
  const { rootPath } = await ctx.call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });

  step("the agent writes a small site");
  await model.script([
    ...Object.entries(FILES).map(([path, content], i) => toolTurn(`w${i}`, "fs_write", { path: join(rootPath, path), content, createParents: true })),
    textTurn("The site is ready."),
  ]);
  await page.locator(".composer-input").fill("Build me a small site.");
  await page.keyboard.press("Enter");
  await page.getByText("The site is ready.").waitFor({ timeout: 60000 });

  step("the tree shows it, the only folder opened");
  await page.locator('button[title="Toggle artifacts panel"]').click();
  const tree = page.getByRole("complementary", { name: "artifacts drawer" });
  await tree.locator('.artifact-row[data-path="site/index.html"]').waitFor({ timeout: 20000 });
  await shot("tree");

  step("the preview renders the page with its styles in a sandboxed frame");
  await tree.locator('.artifact-row[data-path="site/index.html"] .artifact-row-main').click();
  const panel = page.getByRole("region", { name: "Artifact: index.html" });
  const frameEl = panel.locator("iframe.preview-frame");
  await frameEl.waitFor();
  check((await frameEl.getAttribute("sandbox")) === "allow-scripts", "the preview frame is not sandboxed to scripts alone");
  const frame = page.frameLocator("iframe.preview-frame");
  await until(async () => (await frame.locator("body").getAttribute("data-ran")) === "yes", "the page's script to run in the frame");
  const look = await frame.locator("body").evaluate(() => ({
    color: getComputedStyle(document.getElementById("title")).color,
    background: getComputedStyle(document.body).backgroundImage,
    logo: document.getElementById("logo").getAttribute("src"),
    escaped: !!document.getElementById("escaped"),
    origin: (() => {
      try {
        return window.parent.document ? "parent reachable" : "";
      } catch {
        return "isolated";
      }
    })(),
  }));
  check(look.color === "rgb(1, 2, 3)", `the imported stylesheet does not apply (h1 color ${look.color})`);
  check(look.background.startsWith('url("data:image/svg+xml;base64,'), `the CSS image is not inlined: ${look.background}`);
  check(look.logo.startsWith("data:image/svg+xml;base64,"), `the image is not inlined: ${look.logo}`);
  check(!look.escaped, "script text inlined into the page broke out of its element");
  check(look.origin === "isolated", "the preview frame can reach the page around it");
  await shot("preview");

  step("an internal link navigates the panel");
  await frame.locator("#about").click();
  await page.getByRole("region", { name: "Artifact: about.html" }).waitFor();
  await page.frameLocator("iframe.preview-frame").locator("#about-title").waitFor();

  step("an external link reaches the opener");
  await tree.locator('.artifact-row[data-path="site/index.html"] .artifact-row-main').click();
  await panel.waitFor();
  await until(async () => (await frame.locator("body").getAttribute("data-ran")) === "yes", "the page to load again");
  await frame.locator("#ext").click();
  await until(async () => opened.includes("https://example.com/page"), "the external link to reach the opener");

  step("a link climbing out stays inside the workspace");
  await frame.locator("#climb").click();
  await page.getByRole("region", { name: "Artifact: hostname" }).waitFor();
  await page.getByText("File not found: etc/hostname").waitFor();
  check(reads.every((p) => typeof p === "string" && !p.split("/").includes("..") && !p.startsWith("/")), `reads left the workspace: ${reads.join(", ")}`);
  await page.locator('button[aria-label="Close preview"]').click();

  step("two clicks delete a file");
  await ctx.call("workspace_write_file", { request: { workspaceId, path: "site/notes.txt", content: "scratch" } });
  await ctx.call("workspace_write_file", { request: { workspaceId, path: "site/archive/keep.txt", content: "k" } });
  const notes = tree.locator('.artifact-row[data-path="site/notes.txt"]');
  await notes.waitFor({ timeout: 20000 });
  await notes.hover();
  await notes.getByRole("button", { name: "Delete notes.txt" }).click();
  await notes.getByRole("button", { name: "Click again to delete notes.txt" }).click();
  await notes.waitFor({ state: "detached" });
  const rootList = await ctx.call("workspace_list_dir", { request: { workspaceId, path: "site" } });
  check(!rootList.some((e) => e.name === "notes.txt"), "notes.txt is still on disk");

  step("a file dragged onto a folder moves into it");
  const archive = tree.locator('.artifact-row[data-path="site/archive"]');
  await archive.waitFor({ timeout: 20000 });
  await tree.locator('.artifact-row[data-path="site/about.html"] .artifact-row-main').dragTo(archive);
  await until(async () => {
    const inside = await ctx.call("workspace_list_dir", { request: { workspaceId, path: "site/archive" } });
    return inside.some((e) => e.name === "about.html");
  }, "about.html to move into site/archive");
  await shot("moved");

  step("a pasted image is stored and shows in the transcript");
  await model.script([textTurn("A red pixel.")]);
  const input = page.locator(".composer-input");
  await input.focus();
  await input.evaluate((el, b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], "pixel.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, PNG_BASE64);
  await page.locator(".attachment-tray .attachment").waitFor();
  await input.fill("What is this?");
  await page.keyboard.press("Enter");
  await page.getByText("A red pixel.").waitFor({ timeout: 60000 });
  const img = page.locator(".transcript img.image-attachment").first();
  await img.waitFor();
  await until(async () => img.evaluate((el) => el.complete && el.naturalWidth === 1), "the stored image to load");
  const src = await img.getAttribute("src");
  check(!!src, "the transcript image has no source");
  await shot("pasted-image");

  step("a source file at the read cap previews without freezing the page");
  const line = "export const value = compute({ alpha: 1, beta: 'two', gamma: [3, 4, 5] }); // note\n";
  const big = line.repeat(Math.floor(200000 / line.length));
  await ctx.call("workspace_write_file", { request: { workspaceId, path: "site/big.ts", content: big } });
  const bigRow = tree.locator('.artifact-row[data-path="site/big.ts"]');
  await bigRow.waitFor({ timeout: 20000 });
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frames.length < 100000) window.__raf = requestAnimationFrame(tick);
    };
    window.__raf = requestAnimationFrame(tick);
  });
  await bigRow.locator(".artifact-row-main").click();
  const bigPanel = page.getByRole("region", { name: "Artifact: big.ts" });
  await bigPanel.locator(".code-view").waitFor();
  // The frames are counted while the file opens and its first lines get their colours, and
  // while the view jumps to the end and the last lines get theirs.
  const lastChunk = () =>
    bigPanel.evaluate((panel) => {
      const body = panel.querySelector(".preview-body").getBoundingClientRect();
      const chunk = [...panel.querySelectorAll(".code-chunk")].at(-1);
      const box = chunk.getBoundingClientRect();
      return {
        shown: box.bottom <= body.bottom + 1 && box.bottom > body.top,
        number: Number(chunk.querySelector(".code-gutter").textContent.split("\n").at(-1)),
        keywords: chunk.querySelectorAll(".hljs-keyword").length,
      };
    });
  await until(async () => (await bigPanel.locator(".code-chunk").first().locator(".hljs-keyword").count()) > 0, "the first lines to be highlighted", { timeoutMs: 60000 });
  await bigPanel.locator(".preview-body").evaluate((el) => (el.scrollTop = el.scrollHeight));
  const end = await until(async () => {
    const seen = await lastChunk();
    return seen.shown && seen.keywords > 0 ? seen : null;
  }, "the last lines to show highlighted at the end of the view", { timeoutMs: 60000 });
  const frames = await page.evaluate(() => {
    cancelAnimationFrame(window.__raf);
    return window.__frames.slice(1);
  });
  const sorted = [...frames].sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? 0;
  console.log(`artifacts: preview of a ${big.length}-byte source file: ${frames.length} frames, p95 frame time ${p95.toFixed(1)} ms (goal < 50 ms), worst ${sorted.at(-1)?.toFixed(1)} ms`);

  step("the large file scrolled to its last line, and it selects as its own text");
  const lastLine = big.split("\n").length;
  check(end.number === lastLine, `the last line number shown is ${end.number}, not ${lastLine}`);
  const selected = await bigPanel.locator(".code-view").evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const text = getSelection().toString();
    getSelection().removeAllRanges();
    return text;
  });
  check(selected.trimEnd() === big.trimEnd(), `the selected text is not the file's (${selected.length} characters of ${big.length})`);
  await shot("big-source");
}
// The climbing link leads to a workspace path that does not exist; the panel says so.
body.allowedErrors = [/command workspace_read_file answered 400: .*File not found: etc\/hostname/];

await journey("artifacts", body);
