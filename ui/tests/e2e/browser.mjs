// Headless Chromium for the page journeys: Debian's chromium through playwright-core.
//
// Every browser the tests start reaches the loopback alone. Its own rules look up no host
// (each name but localhost resolves to nothing, without a lookup), and a process that starts
// one runs, from the import of this module on, in a network of its own whose only interface
// is its loopback, where every name looked up reaches the name server of name_server.mjs in
// this process (own_network of the build folder, with --names): at its end the process fails
// if anything in it asked for a host beyond the loopback.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { hostname, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";
import { reachesNoHost, startNameServer } from "./name_server.mjs";

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // A wheel step scrolls at once, in the frame after it, instead of easing over several.
  "--disable-smooth-scrolling",
];
// What the switches above leave (sign-in, autofill, update and password checks) asks for
// hosts of its own: no name but loopback's resolves.
const LOOPBACK_ONLY = "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1";

// This process again, in a network of its own with the name server of its own; its exit is
// this one's.
async function runInOwnNetwork() {
  const bin = process.env.VEXA_BIN_DIR ?? (process.env.VEXA_E2E_BIN && dirname(process.env.VEXA_E2E_BIN));
  const launcher = bin && join(bin, "own_network");
  if (!launcher || !existsSync(launcher)) {
    console.error(`a browser of the tests runs in a network of its own, made by own_network of the build folder ` +
      `(VEXA_BIN_DIR, or beside VEXA_E2E_BIN): not found at ${launcher}; scripts/build.sh builds it`);
    process.exit(1);
  }
  const names = mkdtempSync(join(tmpdir(), "vexa-names-"));
  writeFileSync(join(names, "resolv.conf"), "nameserver 127.0.0.1\n");
  writeFileSync(join(names, "nsswitch.conf"), "hosts: files dns\n");
  // The machine's own name is its own there too, as Debian's /etc/hosts has it.
  writeFileSync(join(names, "hosts"), `127.0.0.1 localhost\n127.0.1.1 ${hostname()}\n::1 localhost\n`);
  const child = spawn(launcher, ["--names", names, process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, VEXA_OWN_NAMES: names },
  });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => child.kill(signal));
  const code = await new Promise((resolve) => child.once("exit", (status, signal) => resolve(signal ? 1 : status)));
  rmSync(names, { recursive: true, force: true });
  process.exit(code);
}

const ownNames = process.env.VEXA_OWN_NAMES;
if (!ownNames || !process.env.VEXA_OWN_NETWORK) {
  if (ownNames) {
    console.error(`no network of the browser's own could be made: ${process.env.VEXA_OWN_NETWORK_PROBLEM}`);
    process.exit(1);
  }
  await runInOwnNetwork();
}
// The names this process's programs looked up, the browser's among them.
export const lookups = (await startNameServer()).asked;
process.on("exit", () => {
  const foreign = lookups.filter((q) => !reachesNoHost(q.split(" ")[0]));
  if (foreign.length === 0) return;
  const counts = new Map();
  for (const q of foreign) counts.set(q, (counts.get(q) ?? 0) + 1);
  console.error(`hosts beyond the loopback were looked up (a machine with a network would reach them): ` +
    [...counts].map(([q, n]) => `${q} ×${n}`).join(", "));
  process.exitCode = 1;
});

// `lookUpHosts`: the browser's own rules left out, so that it looks names up (to show that
// the name server hears them).
export async function openBrowser({ width = 1280, height = 800, lookUpHosts = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "vexa-chromium-"));
  // Nor does the error page of a host that does not resolve ask the machine's name servers
  // whether they answer (for google.com, past the rules above): the profile turns it off.
  mkdirSync(join(profile, "Default"));
  writeFileSync(join(profile, "Default", "Preferences"), JSON.stringify({ alternate_error_pages: { enabled: false } }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: lookUpHosts ? FLAGS : [...FLAGS, LOOPBACK_ONLY],
    // What it keeps beside its profile (crash reports, its certificate store) stays in the
    // profile's folder, not in the user's home.
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, "config"), XDG_CACHE_HOME: join(profile, "cache") },
    viewport: { width, height },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
