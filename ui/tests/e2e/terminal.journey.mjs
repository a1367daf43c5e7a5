// The embedded terminal: "!cmd" in the composer opens the workspace's shell and runs the
// command, typing reaches the shell, the terminal follows the window's size, a large
// output arrives whole and in order, leaving terminal mode hides it (here and in other
// workspaces), and the shell's exit is shown before the composer returns to chat.
import { check, journey, until } from "./kit.mjs";

// The shell the terminal runs, whatever the machine's login shell is.
process.env.SHELL = "/bin/bash";

const LINES = 1_400_000; // `seq` prints about 10 MB

await journey("terminal", async ({ page, vexa, step, shot }) => {
  // Every channel message the page receives, by channel, in arrival order.
  const channels = new Map();
  page.on("websocket", (ws) => {
    ws.on("framereceived", ({ payload }) => {
      // One frame, or several small ones sent as one message.
      if (typeof payload !== "string" || !(payload.startsWith('{"kind":"channel"') || payload.startsWith("["))) return;
      const message = JSON.parse(payload);
      for (const frame of Array.isArray(message) ? message : [message]) {
        if (frame?.kind !== "channel") continue;
        let c = channels.get(frame.channel);
        if (!c) channels.set(frame.channel, (c = { indexes: [], chunks: [], exit: undefined }));
        c.indexes.push(frame.index);
        if (frame.message.type === "output") c.chunks.push(Buffer.from(frame.message.dataB64, "base64"));
        else c.exit = frame.message.code;
      }
    });
  });
  const received = () => {
    check(channels.size === 1, `one terminal channel (saw ${channels.size})`);
    const [c] = channels.values();
    return { text: Buffer.concat(c.chunks).toString("latin1"), indexes: c.indexes, exit: c.exit };
  };

  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".terminal-panel:not([hidden]) .xterm-rows > div")].map((r) => r.textContent.trimEnd()),
    );
  const untilRow = (predicate, what, timeoutMs = 30000) =>
    until(async () => (await rows()).find(predicate), what, { timeoutMs, intervalMs: 150 });
  const visiblePanels = () => page.locator(".terminal-panel").evaluateAll((all) => all.filter((p) => p.offsetHeight > 0).length);
  const input = page.locator(".composer-input");

  await page.setViewportSize({ width: 1100, height: 760 });
  await page.goto(vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.locator("#splash-screen").waitFor({ state: "detached" });

  step('"!echo hi" switches to the terminal and runs there');
  await input.fill("!echo hi");
  await page.keyboard.press("Enter");
  const panel = page.locator(".terminal-panel:not([hidden])");
  await panel.waitFor();
  await untilRow((r) => r === "hi", 'the line "hi"');
  check(!(await input.isVisible()), "the chat input is hidden in terminal mode");
  check((await panel.getByRole("button", { name: "Back to chat" }).innerText()).trim() === "Chat ⌄", "the back button");
  const full = panel.getByRole("button", { name: "Fullscreen", exact: true });
  const exitFull = panel.getByRole("button", { name: "Exit fullscreen", exact: true });
  check((await full.getAttribute("title")) === "Fullscreen (Ctrl+Shift+Enter)", "the full-screen title");
  // The buttons never lie over the terminal's first line.
  const buttonsClear = async (what) => {
    const boxes = await panel.evaluate((el) => {
      const box = (e) => e.getBoundingClientRect();
      const first = el.querySelector(".xterm-rows > div");
      return { row: first && box(first), buttons: [...el.querySelectorAll(".terminal-button")].map(box) };
    });
    check(boxes.row, `${what}: no terminal row`);
    for (const b of boxes.buttons)
      check(b.bottom <= boxes.row.top || b.top >= boxes.row.bottom || b.right <= boxes.row.left || b.left >= boxes.row.right,
        `${what}: a button covers the first line: ${JSON.stringify(boxes)}`);
  };
  await buttonsClear("at 1100 × 760");
  await shot("echo-hi");

  step("typing in the panel reaches the shell");
  await page.keyboard.type("echo typed-$((6*7))");
  await page.keyboard.press("Enter");
  await untilRow((r) => r === "typed-42", "the typed command's output");

  step("the terminal follows the window's size");
  const sizeLine = /^(\d+) (\d+)$/;
  await page.keyboard.type("stty size");
  await page.keyboard.press("Enter");
  const before = (await untilRow((r) => sizeLine.test(r), "the first size")).match(sizeLine);
  await page.setViewportSize({ width: 1400, height: 900 });
  await until(
    async () => {
      await page.keyboard.type("clear; stty size");
      await page.keyboard.press("Enter");
      const now = (await untilRow((r) => sizeLine.test(r), "a size")).match(sizeLine);
      return Number(now[2]) > Number(before[2]) && Number(now[1]) > Number(before[1]);
    },
    "more rows and columns after the window grew",
    { timeoutMs: 20000, intervalMs: 500 },
  );
  await shot("resized");

  step("full screen and back");
  await full.click();
  await exitFull.waitFor();
  check((await exitFull.innerText()).trim() === "⤡", "the exit-fullscreen label");
  check((await exitFull.getAttribute("title")) === "Exit fullscreen (Ctrl+Shift+Enter)", "the exit-fullscreen title");
  await buttonsClear("in full screen");
  await shot("fullscreen");
  await page.setViewportSize({ width: 800, height: 600 });
  await buttonsClear("in full screen at 800 × 600");
  await exitFull.click();
  await full.waitFor();
  await buttonsClear("at 800 × 600");
  await shot("small-window");
  // Back into the terminal, as a user clicks into it.
  await panel.locator(".xterm").click();

  step("10 MB of output arrives whole and in order");
  await page.keyboard.type(`seq 1 ${LINES}; echo SEQ-DONE`);
  await page.keyboard.press("Enter");
  await untilRow((r) => r === "SEQ-DONE", "the end of the output", 180000);
  let expected = "";
  for (let i = 1; i <= LINES; i++) expected += `${i}\r\n`;
  const got = received();
  const at = got.text.indexOf("1\r\n2\r\n3\r\n");
  check(
    at >= 0 && got.text.startsWith(`${expected}SEQ-DONE\r\n`, at),
    `the page received every line of seq in order (${JSON.stringify(got.text.slice(Math.max(0, at - 40), at + 20))})`,
  );
  check(got.indexes.every((n, i) => n === i), "channel messages arrived in their index order");
  check((await rows()).includes(String(LINES)), "the terminal shows the last line");
  await shot("large-output");

  step('"Chat ⌄" hides the terminal, also in another workspace');
  await panel.getByRole("button", { name: "Back to chat" }).click();
  await input.waitFor();
  check((await visiblePanels()) === 0, "no terminal surface stays over the composer");
  await shot("back-to-chat");
  const first = page.url();
  await page.getByRole("button", { name: "New workspace" }).click();
  await until(() => page.url() !== first && /\/workspace\//.test(page.url()), "the new workspace");
  await input.waitFor();
  check((await visiblePanels()) === 0, "the other workspace shows no terminal surface");
  await page.goBack();
  await until(() => page.url() === first, "back in the first workspace");

  step("Ctrl+\\ shows the same shell again; exit is reported");
  await input.click();
  await page.keyboard.press("Control+Backslash");
  await panel.waitFor();
  await untilRow((r) => r === "SEQ-DONE", "the earlier output is still there");
  // The panel shows before the terminal takes the keyboard: what is typed sooner is lost.
  await until(
    () => page.evaluate(() => document.activeElement?.matches(".terminal-panel:not([hidden]) .xterm-helper-textarea") ?? false),
    "the terminal to take the keyboard",
  );
  await page.keyboard.type("exit");
  await page.keyboard.press("Enter");
  await untilRow((r) => r.includes("[process exited (code 0)]"), "the exit line");
  await shot("exited");
  await input.waitFor({ timeout: 15000 });
  check((await visiblePanels()) === 0, "the panel goes after the shell's exit");
  check(received().exit === 0, "the exit message carries the code");
});
