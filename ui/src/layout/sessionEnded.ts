// The page's session with the native side ends when VEXA restarts or quits: after a
// restart its launch token is no longer accepted and every call answers 401; once VEXA is
// closed nothing answers at all. A tab opened on the bare address never had a token, and
// its calls answer 401 too while the tab VEXA opened works on. The page then says which
// once, instead of showing each failed call or an empty workspace list.
import { useSyncExternalStore } from "react";
import { BridgeTransportError } from "../bridge/transport";

/**
 * Why the page cannot reach VEXA: it restarted (the address is of an earlier start), it is
 * not running, or this tab never had access (it was not opened with the launch token).
 */
export type SessionEnd = "restarted" | "closed" | "no-access";

let ended: SessionEnd | null = null;
const listeners = new Set<() => void>();

export function isSessionEndedError(error: unknown): boolean {
  return error instanceof BridgeTransportError && error.status === 401;
}

export function sessionEndOf(error: unknown): SessionEnd | null {
  if (isSessionEndedError(error)) return (error as BridgeTransportError).withoutToken ? "no-access" : "restarted";
  if (error instanceof BridgeTransportError && error.unreachable) return "closed";
  return null;
}

/**
 * True when the failure means the session ended (and the page has been told). A refusal
 * after "not running" means VEXA answers again (it restarted): the notice then says so.
 */
export function noteCallFailure(error: unknown): boolean {
  const end = sessionEndOf(error);
  if (!end) return false;
  if (!ended || (ended === "closed" && end !== "closed")) {
    ended = end;
    for (const listener of listeners) listener();
  }
  return true;
}

/**
 * Logs a failed call, unless the failure means the session ended: the notice says that,
 * once, so the many loads that fail with it are not logged each. Every failure the page
 * logs goes through here (the lint allows no other console.error in the page).
 */
export function reportFailure(...parts: [unknown, ...unknown[]]): void {
  if (noteCallFailure(parts[parts.length - 1])) return;
  console.error(...parts);
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Why the session ended, or null while it lasts. */
export function sessionEnd(): SessionEnd | null {
  return ended;
}

export function useSessionEnded(): boolean {
  return useSyncExternalStore(subscribe, () => ended !== null);
}

export function useSessionEnd(): SessionEnd | null {
  return useSyncExternalStore(subscribe, sessionEnd);
}
