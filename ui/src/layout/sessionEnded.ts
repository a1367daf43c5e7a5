// The page's session with the native side ends when VEXA restarts or quits: its launch
// token is no longer accepted and every call answers 401. The page then says so once,
// instead of showing each failed call or an empty workspace list.
import { useSyncExternalStore } from "react";
import { BridgeTransportError } from "../bridge/transport";

let ended = false;
const listeners = new Set<() => void>();

export function isSessionEndedError(error: unknown): boolean {
  return error instanceof BridgeTransportError && /\bHTTP 401$/.test(error.message);
}

/** True when the failure means the session ended (and the page has been told). */
export function noteCallFailure(error: unknown): boolean {
  if (!isSessionEndedError(error)) return false;
  if (!ended) {
    ended = true;
    for (const listener of listeners) listener();
  }
  return true;
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function useSessionEnded(): boolean {
  return useSyncExternalStore(subscribe, () => ended);
}
