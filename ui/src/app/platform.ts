// Platform marks on the document element.
export type Platform = "windows" | "macos" | "linux" | "unknown";

export function platformFromValue(value: unknown): Platform {
  return value === "windows" || value === "macos" || value === "linux" ? value : "unknown";
}

export function platformFromUserAgent(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  if (ua.includes("linux")) return "linux";
  return "unknown";
}

/** The OS-information values placed in the page by the native side, when present. */
function osPluginPlatform(): unknown {
  const w = window as unknown as { __VEXA_OS__?: { platform?: unknown } };
  if (!w.__VEXA_OS__) throw new Error("no OS information in the page");
  const raw = w.__VEXA_OS__.platform;
  return raw === "darwin" ? "macos" : raw;
}

export function detectPlatform(): Platform {
  try {
    return platformFromValue(osPluginPlatform());
  } catch {
    return platformFromUserAgent(typeof navigator === "undefined" ? "" : navigator.userAgent);
  }
}

export function applyPlatformMarks(platform: Platform): void {
  const root = document.documentElement;
  for (const cls of [...root.classList]) if (cls.startsWith("platform-")) root.classList.remove(cls);
  root.setAttribute("data-platform", platform);
  root.setAttribute("data-device-type", "desktop");
  root.classList.add(`platform-${platform}`, "device-desktop");
}
