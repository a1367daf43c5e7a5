// Only the bridge's own 401 means the page's session ended; a command's failure text
// that happens to mention it does not.
import { expect, it } from "vitest";
import { BridgeTransportError } from "../src/bridge/transport";
import { isSessionEndedError, sessionEndOf } from "../src/layout/sessionEnded";

it.each([
  [new BridgeTransportError("Command workspace_list failed with HTTP 401"), true],
  [new BridgeTransportError("Command workspace_list failed with HTTP 403"), false],
  [new BridgeTransportError("Command workspace_list failed with HTTP 4011"), false],
  ["Command workspace_list failed with HTTP 401", false],
  [new Error("Command workspace_list failed with HTTP 401"), false],
])("%s ends the session: %s", (error, ended) => expect(isSessionEndedError(error)).toBe(ended));

// Why the session ended: a refused token after a restart, or nothing answering once VEXA is closed.
it.each([
  [new BridgeTransportError("Command workspace_list failed with HTTP 401"), "restarted"],
  [new BridgeTransportError("Could not reach the application (workspace_list): TypeError: Failed to fetch", { unreachable: true }), "closed"],
  [new BridgeTransportError("Command workspace_list failed with HTTP 503"), null],
  ["Could not reach the application (workspace_list): TypeError: Failed to fetch", null],
])("%s ends the session as %s", (error, end) => expect(sessionEndOf(error)).toBe(end));
