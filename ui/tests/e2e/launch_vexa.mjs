// Starts a vexa binary headless on a temporary home and hands back the page URL it prints.
// HOME points there too, so the default workspace folder (~/.vexa/workspaces) is private.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export async function launchVexa(
  binary = process.env.VEXA_E2E_BIN,
  { timeoutMs = 30000, env = {}, home = mkdtempSync(join(tmpdir(), "vexa-home-")), args = [] } = {},
) {
  if (!binary) throw new Error("launchVexa needs a vexa binary (VEXA_E2E_BIN)");
  const child = spawn(binary, ["--headless", ...args], {
    // GIT_ALLOW_PROTOCOL: git reaches only local repositories, so the start-up sync of the
    // bundled skill source never leaves the machine.
    env: { ...process.env, HOME: home, VEXA_HOME: join(home, ".vexa"), XDG_DATA_HOME: join(home, "xdg"), GIT_ALLOW_PROTOCOL: "file", ...env },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("vexa printed no URL in time")), timeoutMs);
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (/^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(line.trim())) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`vexa exited before printing its URL (code ${code})`));
    });
  });
  let ended = null;
  let stopping = false;
  child.once("exit", (code, signal) => {
    ended = signal ? `signal ${signal}` : `exit code ${code}`;
    if (!stopping) console.error(`vexa ended on its own (${ended})`);
  });
  return {
    url,
    home,
    /** The vexa process's id. */
    pid: child.pid,
    /** How vexa ended ("exit code N" or "signal S"), or null while it runs. */
    ended: () => ended,
    appHome: join(home, ".vexa"),
    /** Ends vexa; the home is removed unless it is kept (on launch or here). */
    async stop({ keepHome: keep = false } = {}) {
      stopping = true;
      if (ended === null) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // already gone
        }
        await new Promise((resolve) => {
          const timer = setTimeout(() => {
            try {
              process.kill(-child.pid, "SIGKILL");
            } catch {
              // already gone
            }
            resolve();
          }, 3000);
          child.once("exit", () => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
      if (!keep) rmSync(home, { recursive: true, force: true });
    },
  };
}
