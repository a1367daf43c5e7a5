// What a screen reader gets of a conversation: a live region that stays silent while a
// reply streams and tells the finished reply once, and messages a reader can move between,
// each an article named by its author and time. axe-core finds nothing serious or critical
// on the page in either theme.
import { AxeBuilder } from "@axe-core/playwright";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const NAME = /^(You|Vexa), \d{1,2}:\d{2}/;

await journey("screen_reader", async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const region = page.getByRole("log", { name: "Replies" });

  /** What the live region has been given to read, entry by entry (watched from the page). */
  const watch = () =>
    page.evaluate(() => {
      const el = document.querySelector('[role="log"][aria-label="Replies"]');
      window.__announced = 0;
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1 || n.textContent.trim()) window.__announced += 1;
      }).observe(el, { childList: true, subtree: true, characterData: true });
    });
  const announced = () => page.evaluate(() => window.__announced);
  /** The region's entries as the accessibility tree has them. */
  const heard = async () =>
    (await region.ariaSnapshot())
      .split("\n")
      .map((line) => line.match(/^\s*- paragraph: (.*)$/)?.[1])
      .filter(Boolean)
      .map((text) => text.replace(/^"(.*)"$/, "$1"));

  step("the first reply streams: the live region says nothing until it is whole");
  await model.script({
    route: "chat",
    stall_after: 2,
    hold: "rest",
    openai: [{ text: "The build " }, { text: "is **green**. " }, { text: "All 42 tests passed." }, { finish: "stop" }],
  });
  await input.fill("How is the build?");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-user", { hasText: "How is the build?" }).waitFor();
  await region.waitFor({ state: "attached" });
  await watch();
  await page.locator(".transcript").getByText("is green", { exact: false }).waitFor({ timeout: 30000 });
  check((await heard()).length === 0, `the live region speaks while the reply streams: ${await heard()}`);
  await model.release("rest");
  await until(async () => (await announced()) > 0, "the finished reply to be announced", { timeoutMs: 30000 });
  await page.getByRole("button", { name: "Stop current run" }).waitFor({ state: "detached", timeout: 30000 });
  const first = await heard();
  check((await announced()) === 1, `the reply was announced ${await announced()} times: ${JSON.stringify(first)}`);
  check(first.length === 1 && first[0] === "Vexa replied: The build is green. All 42 tests passed.", `the announcement reads: ${JSON.stringify(first)}`);

  step("a second reply is announced once too, and the first is not read again");
  await model.script({ route: "chat", openai: [{ text: "Deploying " }, { text: "now." }, { finish: "stop" }] });
  await input.fill("Deploy it");
  await page.keyboard.press("Enter");
  await until(async () => (await announced()) > 1, "the second reply to be announced", { timeoutMs: 30000 });
  await page.getByRole("button", { name: "Stop current run" }).waitFor({ state: "detached", timeout: 30000 });
  const both = await heard();
  check((await announced()) === 2 && both.length === 2 && both[1] === "Vexa replied: Deploying now.", `the announcements: ${JSON.stringify(both)}`);

  step("the messages are articles named by author and time, in order");
  const articles = page.locator(".transcript").getByRole("article");
  await until(async () => (await articles.count()) === 4, "four messages to show as articles");
  const names = await articles.evaluateAll((els) => els.map((el) => el.getAttribute("aria-label")));
  check(names.every((n) => NAME.test(n ?? "")), `message names: ${JSON.stringify(names)}`);
  check(
    names.map((n) => n.split(",")[0]).join(" ") === "You Vexa You Vexa",
    `the authors in order: ${JSON.stringify(names)}`,
  );
  const you = page.getByRole("article", { name: NAME }).filter({ hasText: "How is the build?" });
  check((await you.count()) === 1 && (await you.getAttribute("aria-label")).startsWith("You, "), "the user's message is not an article named “You, …”");
  await shot("conversation");

  step("axe-core: nothing serious or critical in either theme");
  const findings = [];
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => localStorage.setItem("vexa.theme", t), theme);
    await page.reload();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.getByText("Deploying now.").waitFor();
    const { violations } = await new AxeBuilder({ page }).analyze();
    for (const v of violations.filter((x) => x.impact === "serious" || x.impact === "critical"))
      findings.push(`${theme}: ${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(" ")).join("; ")}`);
    await shot(`conversation-${theme}`);
  }
  check(findings.length === 0, `axe-core findings:\n  ${findings.join("\n  ")}`);
  check((await heard()).length === 0, "after a reload the live region reads out replies from history");
});
