// Updates: a build that a package manager installed learns of a newer release and says why it
// cannot install it; an AppImage-like copy finds the same release, downloads it in the
// background, and "Restart and update" puts the new version in place and starts it. The
// badge in both states meets axe-core in both themes.
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { axeAuditor } from "./axe.mjs";
import { check, journey, runHelper, until } from "./kit.mjs";
import { launchVexa } from "./launch_vexa.mjs";

const NEXT = "#!/bin/sh\ntouch \"$(dirname \"$0\")/restarted\"\nexec sleep 120\n";
const ARCH = { x64: "x86_64", arm64: "aarch64" }[process.arch] ?? process.arch;
const work = mkdtempSync(join(tmpdir(), "vexa-updates-"));
let key = null;

// The release: latest.json naming a signed package, served by the stand-in on 127.0.0.1.
async function publishRelease(model) {
  if (!key) {
    key = (await runHelper("release_signer", ["keygen", join(work, "keys")])).trim();
    writeFileSync(join(work, "VEXA-26.9.0.AppImage"), NEXT);
  }
  const signature = (await runHelper("release_signer", ["sign", join(work, "keys"), join(work, "VEXA-26.9.0.AppImage")])).trim();
  const url = `http://127.0.0.1:${model.port}/VEXA-26.9.0.AppImage`;
  const manifest = {
    route: "/releases/latest.json",
    body: { version: "26.9.0", notes: "Faster runs.", pub_date: "2026-09-01T10:00:00Z", platforms: { [`linux-${ARCH}-appimage`]: { signature, url } } },
  };
  await model.reset();
  await model.script([manifest, manifest, manifest, manifest, { route: "/VEXA-26.9.0.AppImage", body: NEXT }]);
  return [`--release-endpoint`, `http://127.0.0.1:${model.port}/releases/latest.json`, "--release-pubkey", key];
}

const withRelease = () => join(dirname(resolve(process.env.VEXA_E2E_BIN)), "vexa_with_release");

async function launchPackaged({ model, home }) {
  const args = await publishRelease(model);
  return launchVexa(withRelease(), { home, args: [...args, "--bundle-type", "deb"] });
}

const appimage = join(work, "Apps", "VEXA.AppImage");
async function launchAppImage({ model, home }) {
  const args = await publishRelease(model);
  mkdirSync(dirname(appimage), { recursive: true });
  copyFileSync(withRelease(), appimage);
  chmodSync(appimage, 0o755);
  return launchVexa(appimage, { home, args, env: { APPIMAGE: appimage } });
}

async function openAbout(page) {
  await page.getByRole("button", { name: "Update available · v26.9.0" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByText("Build, run, and supervise teams of AI agents on your desktop.").waitFor();
  return dialog;
}

await journey(
  "updates",
  async (ctx) => {
    const { page, vexa, shot, step, relaunch, takeErrors } = ctx;
    const { inBothThemes, verdict } = axeAuditor(ctx);
    step("a package-managed installation: the start-up check finds a newer release");
    await page.goto(vexa.url);
    await page.locator("#splash-screen").waitFor({ state: "detached" });
    const badge = page.getByRole("button", { name: "Update available · v26.9.0" });
    await badge.waitFor({ timeout: 60000 });
    check((await badge.innerText()).includes("Update available · v26.9.0"), "the badge names the version");
    check((await page.getByRole("button", { name: "Restart to install" }).count()) === 0, "nothing to restart into");
    await shot("badge-notify-only");
    await inBothThemes("update badge", () => badge.waitFor({ timeout: 60000 }), ".update-badge-group");

    step("the About pane says why this installation does not install it");
    let about = await openAbout(page);
    await about.getByText("v26.8.14", { exact: true }).waitFor();
    await about.getByText("This VEXA installation is managed by the system's package manager; install updates through it.").waitFor();
    await about.getByText("Notify only").waitFor();
    await about.getByText("VEXA v26.9.0 is available. Use your package manager to install it.").waitFor();
    check((await about.getByRole("button", { name: "Open release notes" }).count()) === 1, "the release notes instead of an install button");
    check((await about.getByRole("button", { name: /Install and restart|Restart and update/ }).count()) === 0, "no install button");
    await about.getByRole("button", { name: "Check for updates" }).click();
    await about.getByRole("button", { name: "Check for updates" }).waitFor();
    await about.getByText("VEXA v26.9.0 is available. Use your package manager to install it.").waitFor();
    await shot("about-package-managed");

    step("the same home as an AppImage-like file: found, downloaded in the background");
    const next = await relaunch({ launch: launchAppImage });
    await page.goto(next.url);
    await page.locator("#splash-screen").waitFor({ state: "detached" });
    const restartButton = page.getByRole("button", { name: "Restart to install" });
    await restartButton.waitFor({ timeout: 60000 });
    const tooltip = await page.getByRole("button", { name: "Update available · v26.9.0" }).getAttribute("title");
    check(tooltip === "VEXA v26.9.0 is downloaded — restart to install it", `badge tooltip: ${tooltip}`);
    await shot("badge-downloaded");
    await inBothThemes("update badge, downloaded", () => restartButton.waitFor({ timeout: 60000 }), ".update-badge-group");
    verdict();

    about = await openAbout(page);
    await about.getByText("linux appimage").waitFor();
    await about.getByText("Available", { exact: true }).waitFor();
    await about.getByText("VEXA v26.9.0 is downloaded and ready to install.").waitFor();
    await shot("about-appimage");

    step("restart and update: the new version replaces the file and starts");
    check(readFileSync(appimage, "utf8") !== NEXT, "nothing replaced before the install");
    await about.getByRole("button", { name: "Restart and update" }).click();
    await until(() => existsSync(join(dirname(appimage), "restarted")), "the new version started", { timeoutMs: 60000 });
    check(readFileSync(appimage, "utf8") === NEXT, "the AppImage is the new version");
    await shot("after-restart");
    // The page lost the old process; what it reports about that is expected.
    const left = takeErrors(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|WebSocket|Could not reach the application|Failed to fetch/);
    check(left.length === 0, `unexpected page errors:\n  ${left.join("\n  ")}`);
  },
  { launch: launchPackaged },
);

rmSync(work, { recursive: true, force: true });
