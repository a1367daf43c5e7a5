// The conversation keeps clear of the drawer at 1280 × 800; at 800 × 600 a wide table
// scrolls sideways with every word whole and the composer's hint is not cut; an address
// of no workspace shows only that.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const HEADERS = ["Status", "Latency (ms)", "Throughput (req/s)", "Error rate", "Region", "Deployment", "Owner team", "Last incident"];
const ROW = ["Healthy", "42", "1250", "0.01%", "eu-central-1", "blue-green", "Platform", "2026-11-02"];
const REPLY = [
  "The services at a glance:\n\n",
  `| ${HEADERS.join(" | ")} |\n`,
  `|${HEADERS.map(() => "---").join("|")}|\n`,
  `| ${ROW.join(" | ")} |\n\n`,
  "Every figure comes from the last day of traffic. ".repeat(12),
];

/** Words of table cells that the layout split over two lines. */
const brokenCellWords = (page) =>
  page.evaluate(() => {
    const broken = [];
    for (const cell of document.querySelectorAll(".transcript .md-table th, .transcript .md-table td")) {
      const text = cell.firstChild;
      if (!text || text.nodeType !== Node.TEXT_NODE) continue;
      for (const match of text.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, match.index);
        range.setEnd(text, match.index + match[0].length);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(match[0]);
      }
    }
    return broken;
  });

async function body(ctx) {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceUrl = page.url();
  await model.script({ route: "chat", openai: [{ role: "assistant" }, ...REPLY.map((text) => ({ text })), { finish: "stop" }] });
  await page.locator(".composer-input").fill("How are the services doing? Please answer with a table.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .md-table").waitFor();
  await page.getByText("last day of traffic").first().waitFor();

  step("1280 × 800: each drawer panel narrows the conversation instead of covering it");
  for (const panel of ["agents", "tasks", "memories", "artifacts"]) {
    await page.locator(`button[title="Toggle ${panel} panel"]`).click();
    const drawer = page.getByRole("complementary", { name: `${panel} drawer` });
    await drawer.waitFor();
    // The inset eases in; wait for the column to settle left of the drawer.
    const overlap = async () =>
      page.evaluate(() => {
        const left = document.querySelector(".workspace-drawer").getBoundingClientRect().left;
        const over = [...document.querySelectorAll(".transcript .msg, .composer")].filter((el) => el.getBoundingClientRect().right > left + 0.5);
        return over.map((el) => el.className);
      });
    await until(async () => (await overlap()).length === 0, `the ${panel} drawer covers part of the conversation`);
    await shot(`drawer-${panel}`);
    await page.locator(`button[title="Toggle ${panel} panel"]`).click();
    await drawer.waitFor({ state: "detached" });
  }
  const chatWidth = () => page.evaluate(() => document.querySelector(".chat-area").getBoundingClientRect().width);
  await until(async () => (await chatWidth()) > 900, "the conversation to take its width back when the drawer closes");

  step("800 × 600: the wide table scrolls sideways and no word breaks");
  await page.setViewportSize({ width: 800, height: 600 });
  const frame = page.locator(".transcript .md-table-scroll");
  await frame.scrollIntoViewIfNeeded();
  const sizes = await frame.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  check(sizes.scroll > sizes.client, `the table fits its frame (${sizes.scroll} ≤ ${sizes.client}); it should be wider than 800 × 600 allows`);
  const broken = await brokenCellWords(page);
  check(broken.length === 0, `table cells break inside words: ${broken.join(", ")}`);
  await shot("narrow-table");
  await frame.evaluate((el) => (el.scrollLeft = el.scrollWidth));
  check((await frame.evaluate((el) => el.scrollLeft)) > 0, "the table frame does not scroll sideways");
  await shot("narrow-table-scrolled");

  step("800 × 600: the composer's hint wraps instead of being cut");
  const hint = await page.locator("textarea.composer-input").evaluate((el) => {
    const style = getComputedStyle(el);
    const context = document.createElement("canvas").getContext("2d");
    context.font = `${style.fontSize} ${style.fontFamily}`;
    const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { needs: context.measureText(el.placeholder).width, room, height: el.clientHeight, line: parseFloat(style.lineHeight) };
  });
  const lines = Math.ceil(hint.needs / hint.room);
  check(hint.height >= lines * hint.line - 1, `the hint needs ${lines} lines but the input is ${hint.height} px high`);
  await shot("narrow-composer");

  step("an address of no workspace shows only that it is not there");
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(new URL(workspaceUrl).origin + "/workspace/no-such-workspace");
  await page.getByText("Workspace not found").waitFor();
  check((await page.getByText("Loading conversation…").count()) === 0, "the page still says it loads a conversation");
  check((await page.locator(".workspace-header").count()) === 0, "a header shows for a workspace that is not there");
  check(!(await page.locator(".composer").isVisible()), "the composer offers to talk to a workspace that is not there");
  await shot("not-found");
  await page.locator(".rail-row", { hasText: "Default" }).click();
  await page.waitForURL(workspaceUrl);
  await page.locator(".transcript .md-table").waitFor();
  check(await page.locator(".composer").isVisible(), "the composer stays hidden after leaving the missing workspace");
}
// The page asks for the missing workspace as it asks for any other.
body.allowedErrors = [/command workspace_(get_snapshot|mark_opened) answered 400: .*Workspace not found: no-such-workspace/];

await journey("panels_and_narrow", body);
