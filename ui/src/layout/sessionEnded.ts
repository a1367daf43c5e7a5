// The page's session with the native side ends when VEXA restarts or quits: after a
// restart its launch token is no longer accepted and every call answers 401; once VEXA is
// closed nothing answers at all. The page then says so once, instead of showing each failed
// call or an empty workspace list.
import { useSyncExternalStore } from "react";
import { BridgeTransportError } from "../bridge/transport";

/** Why the session ended: VEXA restarted (the address is of an earlier start) or it is not running. */
export type SessionEnd = "restarted" | "closed";

let ended: SessionEnd | null = null;
const listeners = new Set<() => void>();

export function isSessionEndedError(error: unknown): boolean {
  return error instanceof BridgeTransportError && /\bHTTP 401$/.test(error.message);
}

export function sessionEndOf(error: unknown): SessionEnd | null {
  if (isSessionEndedError(error)) return "restarted";
  if (error instanceof BridgeTransportError && error.unreachable) return "closed";
  return null;
}

/** True when the failure means the session ended (and the page has been told). */
export function noteCallFailure(error: unknown): boolean {
  const end = sessionEndOf(error);
  if (!end) return false;
  // Calls in flight while VEXA restarts reach nothing; a refused token after them shows it
  // is running again under another start, and that is what the page then says.
  if (ended !== end && ended !== "restarted") {
    ended = end;
    for (const listener of listeners) listener();
  }
  return true;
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
