// Benchmark (not a journey: the tests do not run it): a conversation of 1,000 messages opened
// by its address, against a static page of the same bodies in the same Chromium, measured in
// turn in the same run. Each is timed from the start of the navigation to the first painted
// frame that shows the newest message in view (the static page is opened at its newest
// message's anchor). Printed as the ratio of the medians against the goal (at most 1.5).
//
//   VEXA_E2E_BIN=build/vexa node ui/tests/e2e/long_conversation.bench.mjs [--messages N] [--runs N]
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { check, connectStandIn, journey, seedHistories } from "./kit.mjs";

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const MESSAGES = Number(arg("messages", 1000));
const RUNS = Number(arg("runs", 5));
const GOAL = 1.5;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const bodyText = (m) => (Array.isArray(m.content) ? m.content : []).filter((p) => p.type === "text").map((p) => p.text).join("");

/** The whole conversation, oldest first, as the app pages it out. */
async function allMessages(call, sessionId) {
  const out = [];
  let before = null;
  for (;;) {
    const page = await call("assistant_load_session_messages_page", { request: { sessionId, before, limit: 100, includeAncestors: true } });
    out.unshift(...page.messages);
    if (!page.hasMore) return out;
    before = page.nextCursor;
  }
}

/** The bodies as one static document: each message's Markdown as HTML, the newest anchored. */
function staticPage(messages) {
  const rows = messages.map((m, i) => {
    const html = renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm] }, bodyText(m)));
    const id = i === messages.length - 1 ? ' id="newest"' : "";
    return `<article class="msg msg-${m.role}"${id}><div class="who">${m.role === "user" ? "You" : "Vexa"}</div>${html}</article>`;
  });
  return `<!doctype html><html><head><meta charset="utf-8"><title>Conversation</title><style>
body { font: 14px/1.5 system-ui, sans-serif; margin: 0; background: #fdfcfb; color: #2d2a26; }
main { max-width: 1024px; margin: 0 auto; padding: 16px 20px; }
.msg { padding: 2px; margin-bottom: 12px; } .msg-user { background: #f8f7f6; border: 1px solid #ddd; border-radius: 12px; padding: 8px 12px; }
.who { font-size: 12px; font-weight: 600; } pre { background: #f6f8fa; padding: 8px; border-radius: 8px; overflow-x: auto; }
</style></head><body><main>${rows.join("\n")}</main></body></html>`;
}

/** Before any script of each page: the time from the navigation's start to the first painted frame with `wanted` in view. */
function watchNewest() {
  window.__newestShown = new Promise((resolve) => {
    const inView = () => {
      const shown = (el, view) => {
        if (!el) return false;
        const r = el.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom && r.height > 0;
      };
      const newest = document.getElementById("newest");
      if (newest) return shown(newest, { top: 0, bottom: innerHeight });
      const list = document.querySelector(".transcript");
      if (!list) return false;
      const view = list.getBoundingClientRect();
      const wanted = window.__wanted;
      return [...list.querySelectorAll(".mvl-item")].some((row) => row.textContent?.includes(wanted) && shown(row, view));
    };
    const probe = () => {
      // The frame that shows it is painted when the next one begins.
      if (inView()) requestAnimationFrame(() => resolve(performance.now()));
      else requestAnimationFrame(probe);
    };
    requestAnimationFrame(probe);
  });
}

await journey("long_conversation_speed", async (ctx) => {
  const { page, model, step } = ctx;
  await connectStandIn(ctx.call, model);
  step(`seed a conversation of ${MESSAGES} messages`);
  const [seeded] = await seedHistories(ctx, [MESSAGES]);
  const messages = await allMessages(ctx.call, seeded.sessionId);
  check(messages.length === MESSAGES, `the conversation holds ${messages.length} messages`);
  const html = staticPage(messages);
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    const staticUrl = `http://127.0.0.1:${server.address().port}/conversation.html#newest`;
    const appUrl = `${new URL(ctx.vexa.url).origin}/workspace/${encodeURIComponent(seeded.workspaceId)}`;
    await page.addInitScript(watchNewest);
    await page.addInitScript((wanted) => (window.__wanted = wanted), `#${MESSAGES} `);
    // The launch address gives the tab its key; one load of each warms the caches.
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    const timeOf = async (url) => {
      await page.goto(url);
      return page.evaluate(() => window.__newestShown);
    };
    await timeOf(appUrl);
    await timeOf(staticUrl);
    const app = [];
    const still = [];
    for (let run = 0; run < RUNS; run++) {
      app.push(await timeOf(appUrl));
      still.push(await timeOf(staticUrl));
      step(`run ${run + 1}: the app ${Math.round(app.at(-1))} ms, the static page ${Math.round(still.at(-1))} ms`);
    }
    const ratio = median(app) / median(still);
    writeFileSync(join(ctx.dir, "figures.json"), JSON.stringify({ messages: MESSAGES, bytes: html.length, app, static: still, ratio }, null, 2));
    console.log(
      `long_conversation: ${MESSAGES} messages opened by the workspace's address, median of ${RUNS}: the app shows the newest in ${Math.round(median(app))} ms, ` +
        `the static page of the same bodies (${Math.round(html.length / 1024)} KB) in ${Math.round(median(still))} ms: ratio ${ratio.toFixed(2)} (goal ≤ ${GOAL})`,
    );
  } finally {
    server.close();
  }
});
