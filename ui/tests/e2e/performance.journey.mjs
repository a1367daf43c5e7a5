// Performance of the workspace page, measured in the browser and printed:
// - a transcript of 5,000 rows mounts at most 100 of them (asserted: that is behaviour);
// - first paint of the workspace page with those rows (printed; the goal is under 1 s);
// - frame times while a 100 kB reply streams, while wheel steps scroll back and older pages
//   load, and while they scroll through the oldest messages (printed; the goal is a 95th
//   percentile of at most 16.7 ms).
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, connectStandIn, journey, seedHistories, sleep, transcriptState } from "./kit.mjs";

const ROWS = 5000;
const MOUNTED_CAP = 100;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** Starts recording the page's frame times under `name`. */
const recordFrames = (page, name) =>
  page.evaluate((key) => {
    const frames = (window[key] = []);
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (!window[`${key}Stop`]) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, name);
/** Stops the recording and gives its frame times (the first, partial one left out). */
const stopFrames = (page, name) =>
  page.evaluate((key) => {
    window[`${key}Stop`] = true;
    return window[key].slice(1);
  }, name);

/** The time from `action` until a frame has been painted with transcript rows showing `text`. */
async function paintTime(page, action, text) {
  await page.evaluate((wanted) => {
    window.__paint = new Promise((resolve) => {
      const start = performance.now();
      const probe = () => {
        const shown = [...document.querySelectorAll(".transcript .mvl-item")].some((r) => r.textContent?.includes(wanted));
        // The frame with the rows is painted when the next frame begins.
        if (shown) requestAnimationFrame(() => resolve(performance.now() - start));
        else requestAnimationFrame(probe);
      };
      probe();
    });
  }, text);
  await action();
  return page.evaluate(() => window.__paint);
}

await journey("performance", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  step(`seed a session of ${ROWS} messages`);
  const [seeded] = await seedHistories(ctx, [ROWS]);
  const origin = new URL(ctx.vexa.url).origin;
  const results = {};
  let worstMounted = 0;
  const noteMounted = async () => {
    const s = await transcriptState(page);
    worstMounted = Math.max(worstMounted, s?.mounted ?? 0);
    check(!s || s.mounted <= MOUNTED_CAP, `${s?.mounted} transcript rows are mounted`);
    return s;
  };
  /** Frame times (p50, p95, worst) over `steps` wheel steps of `delta` pixels, 16 ms apart. */
  const wheelFrames = async (name, delta, steps) => {
    await recordFrames(page, name);
    for (let i = 0; i < steps; i++) {
      await page.mouse.wheel(0, delta);
      await sleep(16);
      if (i % 20 === 0) await noteMounted();
    }
    const frames = await stopFrames(page, name);
    return { count: frames.length, p50: percentile(frames, 50), p95: percentile(frames, 95), worst: Math.max(...frames) };
  };

  step("first paint of the workspace page on a fresh load");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(`${origin}/fleet`);
  await page.locator(".rail-row").first().waitFor();
  // From the start of the navigation (the page's time origin) to the painted rows.
  await page.addInitScript((wanted) => {
    window.__firstRows = new Promise((resolve) => {
      const probe = () => {
        const shown = [...document.querySelectorAll(".transcript .mvl-item")].some((r) => r.textContent?.includes(wanted));
        if (shown) requestAnimationFrame(() => resolve(performance.now()));
        else requestAnimationFrame(probe);
      };
      requestAnimationFrame(probe);
    });
  }, `#${ROWS} `);
  await page.goto(`${origin}/workspace/${seeded.workspaceId}`);
  results.freshLoad = await page.evaluate(() => window.__firstRows);
  await noteMounted();

  step("scroll back from the bottom with the wheel while older pages load");
  {
    const box = await page.locator(".transcript").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const wheel = await wheelFrames("__wheelFrames", -300, 150);
    results.wheelLoadP95 = wheel.p95;
    results.wheelLoadP50 = wheel.p50;
    results.wheelLoadWorst = wheel.worst;
    results.wheelLoadOldest = (await transcriptState(page)).rows.reduce((low, r) => Math.min(low, r.label ?? low), ROWS);
    check(results.wheelLoadOldest < ROWS - 200, `scrolling back reached only message #${results.wheelLoadOldest}`);
  }

  step(`load every older page: ${ROWS} rows in the transcript`);
  // Each page put in above keeps the row under the eye still, so the list's top is a
  // scroll away: everything is loaded once the top shows the first message and no
  // "Load earlier" row.
  const allLoaded = () =>
    page.evaluate(async () => {
      const el = document.querySelector(".transcript");
      el.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const first = [...el.querySelectorAll(".mvl-item")].some((r) => r.textContent?.includes("#1 Question"));
      return first && !document.querySelector(".load-earlier-row");
    });
  const box = await page.locator(".transcript").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const loadStarted = Date.now();
  await recordFrames(page, "__loadFrames");
  for (let i = 0; i < 400; i++) {
    await page.evaluate(() => {
      const el = document.querySelector(".transcript");
      el.scrollTop = 0;
    });
    await page.mouse.wheel(0, -300);
    await sleep(50);
    if (i % 10 === 0) await noteMounted();
    if (await allLoaded()) break;
  }
  const loadFrames = await stopFrames(page, "__loadFrames");
  results.loadP95 = percentile(loadFrames, 95);
  results.loadP50 = percentile(loadFrames, 50);
  check(await allLoaded(), "older pages were still left to load");
  await page.locator(".transcript .mvl-item", { hasText: "#1 Question" }).waitFor();
  results.allPagesLoadedMs = Date.now() - loadStarted;
  await noteMounted();
  await shot("top-of-5000");

  step("scroll far back: wheel steps down through the oldest messages, frame times recorded");
  await page.evaluate(() => (document.querySelector(".transcript").scrollTop = 0));
  const down = await wheelFrames("__scrollFrames", 90, 120);
  results.scrollFrames = down.count;
  results.scrollP95 = down.p95;
  results.scrollP50 = down.p50;
  results.scrollWorst = down.worst;
  results.scrolledTo = await page.evaluate(() => document.querySelector(".transcript").scrollTop);
  // And upwards, towards the oldest messages, from a fifth of the way down.
  await page.evaluate(() => {
    const el = document.querySelector(".transcript");
    el.scrollTop = (el.scrollHeight - el.clientHeight) * 0.2;
  });
  await sleep(300);
  const up = await wheelFrames("__upFrames", -90, 120);
  results.upP95 = up.p95;
  results.upP50 = up.p50;
  results.upWorst = up.worst;

  step("scroll through the middle and back to the bottom");
  for (const fraction of [0.25, 0.5, 0.75, 1]) {
    await page.evaluate((f) => {
      const el = document.querySelector(".transcript");
      el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
    }, fraction);
    await sleep(300);
    await noteMounted();
  }
  const rows = await page.evaluate(() => document.querySelectorAll(".transcript .mvl-item").length);
  await shot("bottom-of-5000");

  step("first paint when switching back to the workspace with 5,000 rows loaded");
  await page.locator(".rail-row", { hasText: "Default" }).click();
  await page.waitForURL((url) => !url.pathname.endsWith(seeded.workspaceId));
  await page.getByText("Start a conversation").waitFor();
  results.switchBack = await paintTime(
    page,
    () => page.locator(".rail-row").filter({ hasNotText: "Default" }).first().click(),
    `#${ROWS} `,
  );
  await noteMounted();

  step("stream a 100 kB reply and record the frame times");
  await page.locator(".rail-row", { hasText: "Default" }).click();
  await page.getByText("Start a conversation").waitFor();
  const paragraph = (i) =>
    i % 9 === 4
      ? `\`\`\`js\nfunction step${i}(value) {\n  return value * ${i};\n}\n\`\`\`\n\n`
      : i % 7 === 3
        ? `- item ${i}: a point in a list\n- item ${i}: another point\n\n`
        : `Paragraph ${i}: the reply goes on with plain prose so that the text grows steadily while it streams in. `.repeat(2) + "\n\n";
  let text = "";
  for (let i = 0; text.length < 100 * 1024; i++) text += paragraph(i);
  text += "The end of the long answer.";
  const pieces = text.match(/[\s\S]{1,100}/g);
  await model.reset();
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, ...pieces.map((t) => ({ text: t })), { finish: "stop" }],
    chunk_delay_ms: 20,
  });
  await page.evaluate(() => {
    const frames = (window.__frameTimes = []);
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (!window.__stopFrameTimes) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.locator(".composer-input").fill("Write a very long answer.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Paragraph 0" }).waitFor();
  const streamStart = await page.evaluate(() => window.__frameTimes.length);
  const done = page.locator(".transcript .msg-assistant", { hasText: "The end of the long answer." });
  for (let i = 0; i < 600 && !(await done.count()); i++) {
    await sleep(100);
    await noteMounted();
  }
  check(await done.count(), "the whole reply arrived");
  const frames = await page.evaluate((from) => {
    window.__stopFrameTimes = true;
    return window.__frameTimes.slice(from + 1);
  }, streamStart);
  await shot("streamed-100kb");
  results.frames = frames.length;
  results.streamMs = frames.reduce((a, b) => a + b, 0);
  results.p95 = percentile(frames, 95);
  results.p50 = percentile(frames, 50);
  results.worstFrame = Math.max(...frames);
  // Frames come at the display's interval (p50); a frame that took half as long again was late.
  results.late = frames.filter((f) => f > 1.5 * results.p50).length;
  results.isolated = await page.evaluate(() => globalThis.crossOriginIsolated === true);

  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log("performance: ---------------------------------------------------------------");
  console.log(`performance: transcript rows: ${ROWS}; mounted at most ${worstMounted} (cap ${MOUNTED_CAP}; ${rows} at the bottom)`);
  console.log(`performance: first paint, fresh load of the workspace page: ${ms(results.freshLoad)} (goal < 1000 ms)`);
  console.log(`performance: first paint, switching back with ${ROWS} rows loaded: ${ms(results.switchBack)} (goal < 1000 ms)`);
  console.log(
    `performance: wheel steps back from the bottom while older pages load (to message #${results.wheelLoadOldest}): p50 ${ms(results.wheelLoadP50)}, p95 ${ms(results.wheelLoadP95)} (goal ≤ 16.7 ms), worst ${ms(results.wheelLoadWorst)}`,
  );
  console.log(
    `performance: loading all ${ROWS / 100} older pages by jumping to the top took ${results.allPagesLoadedMs} ms; frames meanwhile p50 ${ms(results.loadP50)}, p95 ${ms(results.loadP95)} (goal ≤ 16.7 ms)`,
  );
  console.log(
    `performance: scrolling far back (${results.scrolledTo.toFixed(0)} px down from the oldest message): ${results.scrollFrames} frames, p50 ${ms(results.scrollP50)}, p95 ${ms(results.scrollP95)} (goal ≤ 16.7 ms), worst ${ms(results.scrollWorst)}`,
  );
  console.log(
    `performance: scrolling up towards the oldest messages: p50 ${ms(results.upP50)}, p95 ${ms(results.upP95)} (goal ≤ 16.7 ms), worst ${ms(results.upWorst)}`,
  );
  console.log(
    `performance: 100 kB reply (${pieces.length} deltas over ${(results.streamMs / 1000).toFixed(1)} s): ${results.frames} frames, p50 ${ms(results.p50)}, p95 ${ms(results.p95)} (goal < 16.7 ms), worst ${ms(results.worstFrame)}; ${results.late} late frames (${((100 * results.late) / results.frames).toFixed(1)} %); ${results.isolated ? "precise" : "coarse (100 µs)"} clock`,
  );
  console.log("performance: ---------------------------------------------------------------");
  writeFileSync(join(ctx.dir, "measurements.json"), JSON.stringify({ rows: ROWS, worstMounted, ...results }, null, 2));
  check(worstMounted <= MOUNTED_CAP, `${worstMounted} rows were mounted`);
});
