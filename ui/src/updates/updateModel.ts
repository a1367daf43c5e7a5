// The rules of the update badge and the About pane, apart from their views.
import type { AppUpdateInfo, AppUpdateStatus, UpdateDownloadEvent } from "../bridge/types";

/** Bytes as megabytes with one decimal, at least 0.1 MB for anything above zero. */
export function formatMegabytes(bytes: number | bigint | null | undefined): string {
  const count = Number(bytes);
  if (!Number.isFinite(count) || count <= 0) return "0 MB";
  let megabytes = Math.round((count / 1048576) * 10) / 10;
  if (megabytes < 0.1) megabytes = 0.1;
  return `${megabytes} MB`;
}

export function describeDownloadEvent(event: UpdateDownloadEvent | { type: string }): string {
  switch (event.type) {
    case "started":
      return "Starting download...";
    case "progress": {
      const { downloaded, total } = event as Extract<UpdateDownloadEvent, { type: "progress" }>;
      const done = formatMegabytes(downloaded);
      return total ? `${done} of ${formatMegabytes(total)}` : done;
    }
    case "downloadFinished":
      return "Download complete.";
    case "installing":
      return "Installing update...";
    default:
      return "";
  }
}

/** The update to show after an event: a downloaded state is never taken back for the same version. */
export function mergeAvailableUpdate(current: AppUpdateInfo | null, incoming: AppUpdateInfo): AppUpdateInfo {
  if (current && current.version === incoming.version && current.downloaded && !incoming.downloaded) return current;
  return incoming;
}

export interface AboutView {
  update: AppUpdateInfo | null;
  supported: boolean;
  canCheck: boolean;
  description: string;
  stateLabel: string;
  packageManagerHint: boolean;
  statusLine: string;
  showPanel: boolean;
}

export function aboutView(
  status: AppUpdateStatus | null,
  { error = "", installing = false, progress = "" }: { error?: string; installing?: boolean; progress?: string } = {},
): AboutView {
  const support = status?.support ?? null;
  const lastCheck = status?.lastCheck ?? null;
  const update = lastCheck?.update ?? null;
  const supported = support?.supported ?? false;
  const canCheck = support?.canCheck ?? false;
  const onLinux = support?.platform === "linux";
  const description = !status
    ? "Checking update support..."
    : support?.reason
      ? support.reason
      : `${support?.platform || "Desktop"} ${support?.bundleType || "native"}`;
  const stateLabel = !status ? "Checking" : supported ? "Available" : canCheck ? "Notify only" : "Unavailable";
  const packageManagerHint = !!update && !update.installable && onLinux;
  let statusLine: string;
  if (installing) statusLine = progress;
  else if (update)
    statusLine = update.downloaded
      ? `VEXA v${update.version} is downloaded and ready to install.`
      : packageManagerHint
        ? `VEXA v${update.version} is available. Use your package manager to install it.`
        : `VEXA v${update.version} is available.`;
  else if (lastCheck?.error) statusLine = lastCheck.error;
  else statusLine = lastCheck ? "VEXA is up to date." : "Not checked yet.";
  const showPanel = error !== "" || (!!status && (supported || canCheck));
  return { update, supported, canCheck, description, stateLabel, packageManagerHint, statusLine, showPanel };
}
