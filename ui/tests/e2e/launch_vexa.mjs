// Starts a vexa binary headless with a temporary VEXA_HOME and hands back the page URL it prints.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export async function launchVexa(binary = process.env.VEXA_E2E_BIN, { timeoutMs = 30000, env = {} } = {}) {
  if (!binary) throw new Error("launchVexa needs a vexa binary (VEXA_E2E_BIN)");
  const home = mkdtempSync(join(tmpdir(), "vexa-home-"));
  const child = spawn(binary, ["--headless"], {
    env: { ...process.env, VEXA_HOME: home, XDG_DATA_HOME: join(home, "xdg"), ...env },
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
  return {
    url,
    home,
    async stop() {
      if (child.exitCode === null) {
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
      rmSync(home, { recursive: true, force: true });
    },
  };
}
