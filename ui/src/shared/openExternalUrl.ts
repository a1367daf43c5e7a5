import { openerOpenUrl } from "../bridge/commands";

/** Opens a URL in the user's browser; never reports a failure. */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    await openerOpenUrl(url);
  } catch {
    try {
      window.open(url, "_blank", "noopener,noreferrer");
    } catch {
      // nothing left to try
    }
  }
}
