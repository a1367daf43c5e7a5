// The smaller things a new user meets, at 1280×800 and 800×600: Tab walks the top bar, the
// rail, the page and then the composer; the model's thinking shows while it streams, where
// the finished reply keeps it, so the reply does not move; a bare address in a reply stops
// before the quote and brace around it, and code is drawn dark in the dark theme; the file
// list marks the file in the preview; a failed action on a previewed file says so above it,
// leaves the file shown and goes with the next file.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const REGIONS = ["top", "rail", "main", "composer"];

/** Where the focus is: the region of the page, or "page" when it rests on the page itself. */
const focusRegion = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { region: "page", name: "" };
    const region = el.closest(".fleet-topbar")
      ? "top"
      : el.closest(".rail")
        ? "rail"
        : el.closest(".composer")
          ? "composer"
          : el.closest(".workspace-page")
            ? "main"
            : "other";
    return { region, name: (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 30) };
  });

const luminance = (rgb) => {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

for (const [width, height] of [[1280, 800], [800, 600]]) {
  await journey(`small_faults_${width}x${height}`, async (ctx) => {
    const { page, model, step, shot, call } = ctx;
    await connectStandIn(call, model);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.getByText("Start a conversation").waitFor();
    const input = page.locator(".composer-input");
    await model.script({ route: "chat", openai: [{ text: "Hello there." }] });
    await input.fill("Hello");
    await page.keyboard.press("Enter");
    await page.getByText("Hello there.").waitFor();

    step("Tab walks the top bar, the rail, the page, then the composer");
    // From the start of the page, as after opening it; a click on the top bar's empty middle
    // puts the start of the walk there.
    await page.locator(".fleet-topbar").click({ position: { x: width - 90, y: 20 } });
    const walk = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      walk.push(await focusRegion(page));
      if (walk.length > 1 && walk.at(-2).region === "composer" && walk.at(-1).region !== "composer") break;
    }
    console.log(`small_faults: Tab order ${walk.map((w) => `${w.region}:${w.name}`).join(" → ")}`);
    const lap = walk.slice(0, walk.findLastIndex((w) => w.region === "composer") + 1);
    const order = lap.map((w) => w.region).filter((r, i, all) => r !== all[i - 1]);
    check(JSON.stringify(order) === JSON.stringify(REGIONS), `Tab goes ${order.join(" → ")}`);
    // Past the composer's last control a browser tab leaves the page for its own address bar.
    check(!lap.some((w) => w.region === "page" || w.region === "other"), "a Tab stop inside the walk rests on the page itself");
    await shot("tab-order");

    step("the thinking shows while it streams, where the finished reply keeps it");
    await model.script({
      route: "chat",
      openai: [{ reasoning: "Weighing the parser against the lexer before answering." }, { text: "The parser comes first." }, { text: " Then the lexer." }, { finish: "stop" }],
      stall_after: 2,
      hold: "thinking",
    });
    await input.fill("Which part first?");
    await page.keyboard.press("Enter");
    const reply = page.locator(".transcript .msg-assistant", { hasText: "The parser comes first." }).last();
    await reply.waitFor();
    const thinking = reply.locator(".thinking-block");
    await thinking.waitFor();
    check((await thinking.innerText()).includes("Weighing the parser"), "the streaming thinking shows its words");
    const textTop = () => reply.locator(".markdown").first().evaluate((el) => Math.round(el.getBoundingClientRect().top - el.closest(".mvl-item").getBoundingClientRect().top));
    const whileStreaming = await textTop();
    await shot("thinking-streaming");
    await model.release("thinking");
    await page.getByText("Then the lexer.").waitFor();
    await page.getByRole("button", { name: "Stop current run" }).waitFor({ state: "hidden" });
    const finished = await textTop();
    console.log(`small_faults: reply text ${whileStreaming} px below its row's top while streaming, ${finished} px when finished`);
    check(Math.abs(finished - whileStreaming) <= 1, `the reply moved by ${finished - whileStreaming} px when it finished`);
    check((await reply.locator(".thinking-block").count()) === 1, "the finished reply shows one thinking block");

    step('a bare address stops before the "} around it; code is dark in the dark theme');
    await model.script({
      route: "chat",
      openai: [{ text: 'The settings read {"docs":"https://example.org/guide"} today.\n\n```js\nconst answer = 42; // the answer\n```\n' }],
    });
    await input.fill("Show the settings");
    await page.keyboard.press("Enter");
    const link = page.locator(".transcript a", { hasText: "https://example.org/guide" }).last();
    await link.waitFor();
    check((await link.getAttribute("href")) === "https://example.org/guide", `the link goes to ${await link.getAttribute("href")}`);
    check((await link.innerText()) === "https://example.org/guide", `the link reads ${await link.innerText()}`);
    await page.getByRole("button", { name: "Open settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("button", { name: "Appearance" }).click();
    await settings.getByRole("radio", { name: /Dark/ }).click();
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
    const code = page.locator(".transcript .code-block").last();
    const colours = await code.evaluate((el) => ({ back: getComputedStyle(el).backgroundColor, text: getComputedStyle(el.querySelector("code")).color }));
    console.log(`small_faults: dark code block ${colours.back} with text ${colours.text}`);
    check(luminance(colours.back) < 0.05 && luminance(colours.text) > 0.4, `the code block is not dark: ${JSON.stringify(colours)}`);
    await shot("dark-code");

    step("the file list marks the file in the preview; a failed action leaves the file shown");
    const workspaceId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
    const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    writeFileSync(join(rootPath, "alpha.txt"), "Alpha file body\n");
    writeFileSync(join(rootPath, "beta.txt"), "Beta file body\n");
    await page.locator('button[title="Toggle artifacts panel"]').click();
    const tree = page.locator(".artifact-tree");
    const row = (name) => tree.locator(`.artifact-row[data-path="${name}"]`);
    await until(async () => (await row("beta.txt").count()) > 0, "the new files in the list", { timeoutMs: 20000 });
    await row("alpha.txt").locator(".artifact-row-main").click();
    const preview = page.getByRole("region", { name: /alpha\.txt/ });
    await preview.getByText("Alpha file body").waitFor();
    const shownText = await preview.locator(".code-block code").evaluate((el) => getComputedStyle(el).color);
    check(luminance(shownText) > 0.4, `the previewed text is dark on the dark code block: ${shownText}`);
    const marked = () => tree.locator('.artifact-row-main[aria-current="true"]').evaluateAll((all) => all.map((b) => b.closest(".artifact-row").dataset.path));
    check(JSON.stringify(await marked()) === '["alpha.txt"]', `marked: ${JSON.stringify(await marked())}`);
    // A narrow window lays the preview over the list: the user closes it to choose again.
    if (!(await row("beta.txt").isVisible())) await preview.getByRole("button", { name: "Close preview" }).click();
    await row("beta.txt").locator(".artifact-row-main").click();
    const betaPreview = page.getByRole("region", { name: /beta\.txt/ });
    await betaPreview.getByText("Beta file body").waitFor();
    check(JSON.stringify(await marked()) === '["beta.txt"]', `marked after the second file: ${JSON.stringify(await marked())}`);
    await shot("file-marked");
    await betaPreview.getByRole("button", { name: "Open in editor" }).click();
    const failed = betaPreview.getByRole("alert");
    await failed.waitFor();
    console.log(`small_faults: Open in editor without a desktop: “${(await failed.innerText()).trim()}”`);
    check(await betaPreview.getByText("Beta file body").isVisible(), "the failed action hid the file");
    await shot("action-failed");
    // Without a desktop session the command refuses, and the page says so where it was asked.
    ctx.takeErrors(/command open_workspace_path answered 400/);
    if (!(await row("alpha.txt").isVisible())) await betaPreview.getByRole("button", { name: "Close preview" }).click();
    await row("alpha.txt").locator(".artifact-row-main").click();
    await preview.getByText("Alpha file body").waitFor();
    check((await preview.getByRole("alert").count()) === 0, "the failed action's note stayed on the next file");
  }, { viewport: { width, height } });
}
