// Only the bridge's own 401 means the page's session ended; a command's failure text
// that happens to mention it does not.
import { expect, it } from "vitest";
import { BridgeTransportError } from "../src/bridge/transport";
import { isSessionEndedError } from "../src/layout/sessionEnded";

it.each([
  [new BridgeTransportError("Command workspace_list failed with HTTP 401"), true],
  [new BridgeTransportError("Command workspace_list failed with HTTP 403"), false],
  [new BridgeTransportError("Command workspace_list failed with HTTP 4011"), false],
  ["Command workspace_list failed with HTTP 401", false],
  [new Error("Command workspace_list failed with HTTP 401"), false],
])("%s ends the session: %s", (error, ended) => expect(isSessionEndedError(error)).toBe(ended));
