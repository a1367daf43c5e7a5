// The workspace page in the windows users have, 1280 × 800 and 800 × 600: a streamed reply
// with its running indicator below it and a clock that counts; a file preview and a task's
// transcript beside the conversation, none of the transcript, preview, panels and composer
// over another; the workspace settings saved with the mouse at 800 × 600, the agent editor's
// skills one row each; the preview's buttons clear of the drawer; a decision card whose
// header and buttons show at once.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, connectStandIn, journey, sleep, until } from "./kit.mjs";

const managerChat = "/v1/chat/completions";
const workerChat = "/worker/v1/chat/completions";

/** Pairs of the named boxes that overlap by more than half a pixel. */
const overlaps = (page, selectors) =>
  page.evaluate((list) => {
    const boxes = [];
    for (const selector of list)
      for (const el of document.querySelectorAll(selector)) {
        let r = el.getBoundingClientRect();
        // A row of a scrolled list shows only inside its list.
        const list = el.closest(".mvl");
        if (list && list !== el) {
          const c = list.getBoundingClientRect();
          r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
          r.width = r.right - r.left;
          r.height = r.bottom - r.top;
        }
        if (r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden") boxes.push({ selector, r });
      }
    const hits = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        if (boxes[i].selector === boxes[j].selector) continue;
        const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (x > 0.5 && y > 0.5) hits.push(`${boxes[i].selector} × ${boxes[j].selector}`);
      }
    return [...new Set(hits)];
  }, selectors);

/** Whether the element is the topmost thing at its own centre, inside the viewport. */
const onTop = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return false;
    const top = document.elementFromPoint(x, y);
    return !!top && (top === el || el.contains(top));
  });

// The visible rows of the conversation: message boxes clipped to the transcript's viewport.
const ROWS = ".chat-area .transcript .mvl-item";
const PANELS = [ROWS, ".preview-panel", ".task-transcript", ".workspace-drawer", ".composer"];

function skillFolder() {
  const root = mkdtempSync(join(tmpdir(), "vexa-skills-"));
  for (const [dir, name, description] of [
    ["review", "Code review", "Check the tests first, then the change itself."],
    ["lint", "Lint", "Run the linter before committing."],
  ]) {
    mkdirSync(join(root, dir));
    writeFileSync(join(root, dir, "SKILL.md"), `---\nname: ${name}\ndescription: ${description}\n---\nBody\n`);
  }
  return root;
}

async function body(ctx) {
  const { page, model, step, shot, call } = ctx;
  await connectStandIn(call, model);
  const worker = await connectStandIn(call, { baseUrl: `http://127.0.0.1:${model.port}/worker/v1` }, "Worker");
  const skills = skillFolder();
  try {
    await call("skill_source_add", { request: { name: "Team", kind: "local", path: skills } });
    const workspaceId = await call("workspace_create", { title: "Crew" });
    const researcher = await call("workspace_create_agent", {
      request: { workspaceId, name: "Researcher", description: "Finds sources.", providerConnectionIds: [worker.id] },
    }).catch(() => null);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.goto(new URL(ctx.vexa.url).origin + `/workspace/${encodeURIComponent(workspaceId)}`);
    await page.locator(".workspace-header").waitFor();
    const { rootPath } = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    mkdirSync(join(rootPath, "notes"), { recursive: true });
    writeFileSync(join(rootPath, "notes", "plan.md"), "# Plan\n\n" + "Every step of the plan is written out here in full sentences. ".repeat(60));

    step("1280 × 800: a slow reply streams; the running indicator sits below it and its clock counts");
    const words = Array.from({ length: 40 }, (_, i) => ({ text: `word${i} of a reply that streams slowly across several lines. ` }));
    await model.script({ route: managerChat, openai: [{ role: "assistant" }, ...words, { finish: "stop" }], chunk_delay_ms: 200 });
    await page.locator(".composer-input").fill("Tell me slowly.");
    await page.keyboard.press("Enter");
    const indicator = page.locator(".running-indicator");
    await indicator.waitFor();
    await page.getByText("word3 of a reply").first().waitFor();
    const clock = indicator.locator(".running-elapsed");
    await until(async () => (await clock.innerText()) !== "0:00", "the elapsed time to leave 0:00", { timeoutMs: 8000 });
    // For three seconds, each time the reply's row changes size, as the frame is about to
    // be painted (after the list's own resize observers): the indicator is not over it.
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          let seen = 0;
          let over = 0;
          const probe = () => {
            const ind = document.querySelector(".running-indicator")?.getBoundingClientRect();
            if (!ind) return;
            seen += 1;
            const hit = [...document.querySelectorAll(".transcript .msg")].some((m) => {
              const r = m.getBoundingClientRect();
              return r.bottom > ind.top + 0.5 && r.top < ind.bottom - 0.5;
            });
            if (hit) over += 1;
          };
          const observer = new ResizeObserver(probe);
          for (const row of document.querySelectorAll(".transcript .mvl-item")) observer.observe(row);
          setTimeout(() => {
            observer.disconnect();
            resolve({ seen, over });
          }, 3000);
        }),
    );
    check(frames.seen > 0 && frames.over === 0, `the running indicator lay over the streamed text in ${frames.over} of ${frames.seen} frames`);
    await shot("streaming-indicator");
    await page.getByText("word39 of a reply").first().waitFor({ timeout: 30000 });
    await indicator.waitFor({ state: "detached", timeout: 30000 });

    step("1280 × 800: a file preview sits beside the conversation; nothing lies over anything");
    await page.locator('button[title="Toggle artifacts panel"]').click();
    const tree = page.getByRole("complementary", { name: "artifacts drawer" });
    // The tree opens a lone top folder itself (a click meant to open it could close it again).
    await tree.locator('.artifact-row[data-path="notes/plan.md"] .artifact-row-main').click();
    const preview = page.getByRole("region", { name: "Artifact: plan.md" });
    await preview.getByText("Every step of the plan").first().waitFor();
    await until(async () => (await overlaps(page, PANELS)).length === 0, "the preview, drawer, composer and transcript to keep apart", { timeoutMs: 5000 }).catch(
      async (e) => {
        throw new Error(`${e.message}: ${(await overlaps(page, PANELS)).join(", ")}`);
      },
    );
    await shot("preview-beside-chat");
    const copy = preview.getByRole("button", { name: "Copy raw content" });
    const glyph = await copy.locator("svg").boundingBox();
    check(glyph && glyph.width >= 10 && glyph.height >= 10, "the copy button draws no glyph");

    step("800 × 600: the preview's buttons are clear of the drawer and usable");
    await page.setViewportSize({ width: 800, height: 600 });
    for (const name of ["Close preview", "Maximize preview", "Delete file", "Download file", "Copy raw content", "Open in editor"])
      await until(() => onTop(preview.getByRole("button", { name })), `"${name}" to be clear of everything`, { timeoutMs: 5000 });
    check((await overlaps(page, [".preview-panel", ".composer"])).length === 0, "the composer lies over the preview");
    await shot("narrow-preview");
    await preview.getByRole("button", { name: "Close preview" }).click();
    await page.setViewportSize({ width: 1280, height: 800 });

    step("1280 × 800: a task's transcript beside the conversation, clear of the composer");
    if (researcher) {
      await model.script([
        {
          route: managerChat,
          openai: [
            { tool_call: { index: 0, id: "call_assign", name: "workspace_assignTask", arguments: JSON.stringify({ workspaceAgentId: researcher.id, title: "Find sources", instructions: "Three, please." }) } },
            { finish: "tool_calls" },
          ],
        },
        { route: managerChat, openai: [{ text: "I asked the researcher." }, { finish: "stop" }] },
        { route: workerChat, openai: [{ text: "Here are three sources. " + "One more line of the report. ".repeat(80) }, { finish: "stop" }] },
      ]);
      await page.locator(".composer-input").fill("Please get the research done.");
      await page.keyboard.press("Enter");
      await page.getByText("I asked the researcher.").waitFor({ timeout: 60000 });
      await page.getByTitle("Toggle tasks panel").click();
      const row = page.getByRole("region", { name: "Workspace task activity" }).locator(".task-row", { hasText: "Find sources" });
      await row.getByRole("button", { name: "View log" }).click({ timeout: 60000 });
      const transcript = page.getByRole("region", { name: "Transcript for Find sources" });
      await transcript.getByText("Here are three sources.").first().waitFor({ timeout: 60000 });
      await until(async () => (await overlaps(page, PANELS)).length === 0, "the task transcript to keep clear of the conversation and composer", { timeoutMs: 5000 }).catch(
        async (e) => {
          throw new Error(`${e.message}: ${(await overlaps(page, PANELS)).join(", ")}`);
        },
      );
      await shot("task-transcript");
      await page.getByTitle("Toggle tasks panel").click();
    } else step("(no agent could be made here: the task transcript is not shown)");

    step("800 × 600: workspace settings saved with the mouse; each skill one row");
    await page.setViewportSize({ width: 800, height: 600 });
    await page.locator(".rail-row", { hasText: "Crew" }).first().getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Workspace settings" });
    await dialog.getByLabel("Title").fill("Crew renamed");
    const sections = dialog.getByRole("navigation", { name: "Settings sections" });
    await sections.getByRole("button", { name: "+ Add agent" }).click();
    const skillRows = dialog.locator(".skills-picker-row");
    await skillRows.first().waitFor();
    for (const rowBox of await skillRows.all()) {
      const parts = await rowBox.evaluate((el) => [...el.children].map((c) => c.getBoundingClientRect().top));
      check(Math.max(...parts) - Math.min(...parts) < 8, `a skill row is a stack, not one row (tops ${parts.join(", ")})`);
    }
    await skillRows.first().scrollIntoViewIfNeeded();
    await shot("skills-rows");
    await sections.getByRole("button", { name: "General" }).click();
    const save = dialog.getByRole("button", { name: "Save", exact: true });
    check(await onTop(save), "Save is out of view at 800 × 600");
    await shot("settings-narrow");
    await save.click();
    await dialog.waitFor({ state: "detached" });
    const after = await call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    check(after.title === "Crew renamed", `the title was not stored: ${after.title}`);

    step("800 × 600: a decision card shows its header and buttons at once");
    await model.script([
      { route: managerChat, openai: [{ tool_call: { index: 0, id: "pipe", name: "bash_exec", arguments: JSON.stringify({ command: "echo hi | tr a-z A-Z" }) } }, { finish: "tool_calls" }] },
      { route: managerChat, openai: [{ text: "Shouted it." }, { finish: "stop" }] },
    ]);
    await page.locator(".composer-input").fill("Shout it");
    await page.keyboard.press("Enter");
    const card = page.locator(".decision-card").first();
    await card.waitFor({ timeout: 30000 });
    await sleep(500);
    const heading = card.locator(".decision-card-header, header, h3, h4").first();
    const where = await page.evaluate(() => {
      const box = (sel) => {
        const el = document.querySelector(sel);
        if (!el) return `${sel}: none`;
        const r = el.getBoundingClientRect();
        return `${sel}: ${Math.round(r.top)}-${Math.round(r.bottom)} scroll ${el.scrollTop}/${el.scrollHeight}/${el.clientHeight}`;
      };
      return [".chat-area", ".chat-area .transcript", ".decision-area", ".decision-card", ".decision-card > :first-child"].map(box).join("; ");
    });
    check(await onTop(heading), `the decision card's header is out of view (${where})`);
    const allow = card.getByRole("button", { name: "Allow once" }).first();
    check(await onTop(allow), "the decision card's buttons are out of view");
    await shot("narrow-decision");
    for (const group of await card.getByRole("group").all()) await group.getByRole("button", { name: "Allow once" }).click().catch(() => {});
    await page.getByText("Shouted it.").waitFor({ timeout: 30000 });
  } finally {
    rmSync(skills, { recursive: true, force: true });
  }
}

await journey("small_windows", body);
