// The first message of a new workspace shows the moment it is sent, and its reply as it
// streams, even while the page's snapshot poll gets no answer; a first message that fails
// leaves its error on screen until the next send.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey, sleep, until } from "./kit.mjs";

/** Holds back every answer of `workspace_get_snapshot` until released. */
async function holdSnapshots(page) {
  const held = [];
  const handler = (route) => held.push(route);
  await page.route("**/ipc/workspace_get_snapshot", handler);
  return {
    held: () => held.length,
    async release() {
      await page.unroute("**/ipc/workspace_get_snapshot", handler);
      for (const route of held.splice(0)) await route.continue().catch(() => {});
    },
  };
}

/** Counts the answers to snapshot requests that the page sends from now on. */
function countSnapshots(page) {
  const asked = new Set();
  let answered = 0;
  const onRequest = (r) => r.url().endsWith("/ipc/workspace_get_snapshot") && asked.add(r);
  const onResponse = (r) => asked.has(r.request()) && (answered += 1);
  page.on("request", onRequest);
  page.on("response", onResponse);
  return {
    answered: () => answered,
    stop() {
      page.off("request", onRequest);
      page.off("response", onResponse);
    },
  };
}

async function newWorkspace(page) {
  const before = page.url();
  await page.getByRole("button", { name: "New workspace", exact: true }).click();
  await page.waitForURL((url) => url.href !== before && url.pathname.startsWith("/workspace/"));
  await page.getByText("Start a conversation").waitFor();
}

await journey("first_message", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const input = page.locator(".composer-input");

  step("a new workspace; from now on the snapshot poll gets no answer");
  await newWorkspace(page);
  const hold = await holdSnapshots(page);
  const answers = countSnapshots(page);
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: "Streaming in, " }, { text: "piece by piece, " }, { text: "as it comes." }, { finish: "stop" }],
    chunk_delay_ms: 300,
  });
  await page.evaluate(() => {
    const composer = document.querySelector(".composer-input");
    composer.addEventListener(
      "keydown",
      (e) => {
        if (e.key !== "Enter") return;
        const start = performance.now();
        window.__firstShown = new Promise((resolve) => {
          const probe = () => {
            const row = [...document.querySelectorAll(".transcript .msg-user")].find((r) => r.textContent.includes("Hello, new workspace"));
            if (row) requestAnimationFrame(() => resolve(performance.now() - start));
            else if (performance.now() - start > 15000) resolve(null);
            else requestAnimationFrame(probe);
          };
          probe();
        });
      },
      { capture: true, once: true },
    );
  });
  await input.fill("Hello, new workspace");
  await page.keyboard.press("Enter");
  const shownMs = await page.evaluate(() => window.__firstShown);
  check(shownMs !== null, "the message did not show while the snapshot poll got no answer");
  step(`the message is on screen ${shownMs.toFixed(0)} ms after Enter (goal 200 ms)`);
  await page.locator(".transcript .msg-assistant", { hasText: "Streaming in," }).waitFor();
  await shot("reply-streaming");
  await page.locator(".transcript .msg-assistant", { hasText: "as it comes." }).waitFor();
  check(answers.answered() === 0, `${answers.answered()} snapshot answers reached the page while they were held`);
  check((await page.getByText("Start a conversation").count()) === 0, "the empty state stays beside the conversation");
  await shot("reply-done");
  answers.stop();
  await hold.release();
  writeFileSync(join(ctx.dir, "measurements.json"), JSON.stringify({ firstMessageShownMs: Math.round(shownMs) }, null, 2));

  step("a first message whose run fails: its error stays through the polls");
  await newWorkspace(page);
  await model.script({ route: "chat", status: 401, body: { error: { message: "Incorrect API key provided", type: "invalid_request_error" } } });
  await input.fill("This one fails");
  await page.keyboard.press("Enter");
  const error = page.locator(".run-error");
  await error.waitFor();
  const text = await error.innerText();
  check(/401|Incorrect API key/.test(text), `the error row reads: ${text}`);
  // The unanswered message is discarded; the error is what remains of it.
  await page.locator(".transcript .msg-user", { hasText: "This one fails" }).waitFor({ state: "detached" });
  await shot("failed");
  const polls = countSnapshots(page);
  await sleep(10000);
  await until(() => polls.answered() >= 2, "two snapshot polls to pass");
  polls.stop();
  check((await error.count()) === 1 && (await error.innerText()) === text, "the error left the screen");
  check((await page.getByText("Start a conversation").count()) === 0, "the empty state replaced the error");
  await shot("failed-10s-later");

  step("the next send replaces the error");
  await input.fill("Try again");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Echo: Try again" }).waitFor();
  await until(async () => (await error.count()) === 0, "the old error to go");
  await shot("after-retry");
});
