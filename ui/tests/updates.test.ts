import { describe, expect, it } from "vitest";
import { stringErrorOr } from "../src/bridge/errors";
import type { AppUpdateInfo, AppUpdateStatus, UpdateSupport } from "../src/bridge/types";
import { aboutView, describeDownloadEvent, formatMegabytes, mergeAvailableUpdate } from "../src/updates/updateModel";

const info = (version: string, extra: Partial<AppUpdateInfo> = {}): AppUpdateInfo => ({
  currentVersion: "26.8.14",
  version,
  date: null,
  body: null,
  installable: true,
  downloaded: false,
  ...extra,
});
const support = (extra: Partial<UpdateSupport> = {}): UpdateSupport => ({
  supported: false,
  canCheck: false,
  platform: "linux",
  arch: "x86_64",
  channel: "development",
  bundleType: null,
  reason: null,
  ...extra,
});
const status = (s: Partial<UpdateSupport>, update: AppUpdateInfo | null | undefined, error: string | null = null): AppUpdateStatus => ({
  support: support(s),
  lastCheck: update === undefined ? null : { checkedAt: "2026-09-01T10:00:00Z", update, error },
});

describe("update sizes and progress", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [Number.NaN, "0 MB"],
    [1000, "0.1 MB"],
    [524288, "0.5 MB"],
    [1048576, "1 MB"],
    [1572864, "1.5 MB"],
    [10485760, "10 MB"],
  ])("%s bytes → %s", (bytes, text) => expect(formatMegabytes(bytes)).toBe(text));

  it.each([
    [{ type: "started" }, "Starting download..."],
    [{ type: "progress", downloaded: 524288, total: 10485760 }, "0.5 MB of 10 MB"],
    [{ type: "progress", downloaded: 524288, total: null }, "0.5 MB"],
    [{ type: "progress", downloaded: 524288, total: 0 }, "0.5 MB"],
    [{ type: "downloadFinished" }, "Download complete."],
    [{ type: "installing" }, "Installing update..."],
    [{ type: "surprise" }, ""],
  ])("%j → %s", (event, text) => expect(describeDownloadEvent(event)).toBe(text));
});

describe("the badge's update", () => {
  it("a downloaded state is never taken back for the same version", () => {
    const downloaded = info("26.9.0", { downloaded: true });
    expect(mergeAvailableUpdate(downloaded, info("26.9.0"))).toBe(downloaded);
    expect(mergeAvailableUpdate(downloaded, info("26.10.0")).version).toBe("26.10.0");
    expect(mergeAvailableUpdate(info("26.9.0"), downloaded)).toBe(downloaded);
    expect(mergeAvailableUpdate(null, info("26.9.0")).version).toBe("26.9.0");
  });
});

describe("the About pane", () => {
  it.each([
    ["not loaded", null, {}, { description: "Checking update support...", stateLabel: "Checking", statusLine: "Not checked yet.", showPanel: false }],
    [
      "development build",
      status({ reason: "This VEXA build was made from source; it does not update itself." }, undefined),
      {},
      { stateLabel: "Unavailable", showPanel: false, description: "This VEXA build was made from source; it does not update itself." },
    ],
    ["development build with an error", status({ reason: "r" }, undefined), { error: "boom" }, { showPanel: true }],
    [
      "AppImage, never checked",
      status({ supported: true, canCheck: true, channel: "native", bundleType: "appimage" }, undefined),
      {},
      { description: "linux appimage", stateLabel: "Available", statusLine: "Not checked yet.", showPanel: true },
    ],
    [
      "AppImage, downloaded",
      status({ supported: true, canCheck: true, bundleType: "appimage" }, info("26.9.0", { downloaded: true })),
      {},
      { statusLine: "VEXA v26.9.0 is downloaded and ready to install." },
    ],
    [
      "installing shows the progress",
      status({ supported: true, canCheck: true }, info("26.9.0")),
      { installing: true, progress: "0.5 MB of 10 MB" },
      { statusLine: "0.5 MB of 10 MB", description: "linux native" },
    ],
    [
      "package-managed",
      status({ canCheck: true, channel: "linux_pkg", bundleType: "deb", reason: "Managed by the package manager." }, info("26.9.0", { installable: false })),
      {},
      {
        stateLabel: "Notify only",
        description: "Managed by the package manager.",
        packageManagerHint: true,
        statusLine: "VEXA v26.9.0 is available. Use your package manager to install it.",
      },
    ],
    [
      "manifest-only elsewhere",
      status({ platform: "windows", canCheck: true }, info("26.9.0", { installable: false })),
      {},
      { packageManagerHint: false, statusLine: "VEXA v26.9.0 is available." },
    ],
    ["up to date", status({ canCheck: true }, null), {}, { statusLine: "VEXA is up to date." }],
    ["failed check", status({ canCheck: true }, null, "Release manifest request failed with status 404 Not Found."), {}, { statusLine: "Release manifest request failed with status 404 Not Found." }],
    ["no platform", { support: { ...support(), platform: "" }, lastCheck: null }, {}, { description: "Desktop native" }],
  ] as const)("%s", (_name, s, opts, expected) => {
    expect(aboutView(s as AppUpdateStatus | null, opts)).toMatchObject(expected);
  });

  it("native errors are texts; anything else takes the fallback", () => {
    expect(stringErrorOr("This VEXA build cannot update itself.", "Failed to install update.")).toBe("This VEXA build cannot update itself.");
    expect(stringErrorOr(new Error("x"), "Failed to install update.")).toBe("Failed to install update.");
  });
});
