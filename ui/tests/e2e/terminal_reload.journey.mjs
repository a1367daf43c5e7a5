// The page is reloaded six times with its terminal open: each reload leaves a shell that
// no page can reach any more, and vexa closes it, so its threads and shells come back to
// what the one open terminal takes.
import { readdirSync, readFileSync } from "node:fs";
import { journey, until } from "./kit.mjs";

// The shell the terminal runs, whatever the machine's login shell is.
process.env.SHELL = "/bin/bash";

const RELOADS = 6;

const threadsOf = (pid) => readdirSync(`/proc/${pid}/task`).length;

/** Live bash processes whose parent is `pid`. */
function shellsOf(pid) {
  let n = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (ppid === String(pid) && state !== "Z" && readFileSync(`/proc/${entry}/comm`, "utf8").trim() === "bash") n += 1;
    } catch {
      // the process ended meanwhile
    }
  }
  return n;
}

await journey("terminal_reload", async ({ page, vexa, step, shot }) => {
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".terminal-panel:not([hidden]) .xterm-rows > div")].map((r) => r.textContent.trimEnd()),
    );
  const untilRow = (text) => until(async () => (await rows()).includes(text), `the line "${text}"`, { timeoutMs: 30000, intervalMs: 150 });
  const input = page.locator(".composer-input");
  const openTerminal = async (word) => {
    await page.waitForURL(/\/workspace\//);
    await page.locator("#splash-screen").waitFor({ state: "detached" });
    await input.fill(`!echo ${word}`);
    await page.keyboard.press("Enter");
    await page.locator(".terminal-panel:not([hidden])").waitFor();
    await untilRow(word);
  };

  step("one terminal open: the threads and shells it takes");
  await page.goto(vexa.url);
  await openTerminal("first");
  await until(() => shellsOf(vexa.pid) === 1, "one shell");
  const threads = threadsOf(vexa.pid);

  step(`${RELOADS} reloads, each opening the terminal again`);
  for (let i = 1; i <= RELOADS; i++) {
    await page.reload();
    await openTerminal(`reload-${i}`);
  }
  await shot("after-reloads");

  step("the shells no page can reach are closed; the open terminal stays");
  await until(() => shellsOf(vexa.pid) === 1 && threadsOf(vexa.pid) <= threads + 2, "the shells and threads to come back", {
    timeoutMs: 120000,
    intervalMs: 500,
  });
  await page.keyboard.type("echo still-$((6*7))");
  await page.keyboard.press("Enter");
  await untilRow("still-42");
  console.log(`terminal_reload: ${threadsOf(vexa.pid)} threads (${threads} with the first terminal), ${shellsOf(vexa.pid)} shell`);
});
