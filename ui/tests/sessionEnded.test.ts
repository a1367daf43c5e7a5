// Only the bridge's own 401 means the page's session ended; a command's failure text
// that happens to mention it does not.
import { expect, it, vi } from "vitest";
import { BridgeTransportError } from "../src/bridge/transport";
import { isSessionEndedError, sessionEndOf } from "../src/layout/sessionEnded";

it.each([
  [new BridgeTransportError("Command workspace_list failed with HTTP 401", { status: 401 }), true],
  [new BridgeTransportError("Command workspace_list failed with HTTP 403", { status: 403 }), false],
  [new BridgeTransportError("Command workspace_list failed with HTTP 500: upstream said HTTP 401", { status: 500 }), false],
  ["Command workspace_list failed with HTTP 401", false],
  [new Error("Command workspace_list failed with HTTP 401"), false],
])("%s ends the session: %s", (error, ended) => expect(isSessionEndedError(error)).toBe(ended));

// Why the session ended: a refused token after a restart, nothing answering once VEXA is
// closed, or a tab that never had a token (another tab of VEXA works on).
it.each([
  [new BridgeTransportError("Command workspace_list failed with HTTP 401", { status: 401 }), "restarted"],
  [new BridgeTransportError("Command workspace_list failed with HTTP 401", { withoutToken: true, status: 401 }), "no-access"],
  [new BridgeTransportError("Could not reach the application (workspace_list): TypeError: Failed to fetch", { unreachable: true }), "closed"],
  [new BridgeTransportError("Command workspace_list failed with HTTP 503", { status: 503 }), null],
  ["Could not reach the application (workspace_list): TypeError: Failed to fetch", null],
])("%s ends the session as %s", (error, end) => expect(sessionEndOf(error)).toBe(end));

// Once the session has ended no view shows its failures as its own: the notice says it once.
it("words no failure of an ended session, and lets a context keep it as it is", async () => {
  const { errorText, withContext } = await import("../src/bridge/errors");
  const { failureOf } = await import("../src/composer/composerLogic");
  const closed = new BridgeTransportError("Could not reach the application (workspace_get_or_create_session): TypeError: Failed to fetch", {
    unreachable: true,
  });
  const refused = new BridgeTransportError("Command workspace_list failed with HTTP 401", { status: 401 });
  for (const ended of [closed, refused]) {
    expect(errorText(ended, "Failed to load workspace.")).toBe("");
    await expect(withContext("Failed to get MCP servers", Promise.reject(ended))).rejects.toBe(ended);
    expect(failureOf(ended, "Assistant request failed.")).toEqual({ ended: true });
  }
  const other = new BridgeTransportError("Command workspace_list failed with HTTP 503", { status: 503 });
  expect(errorText(other, "x")).toBe("Command workspace_list failed with HTTP 503");
  expect(failureOf("No provider", "Assistant request failed.")).toEqual({ error: "No provider" });
});

// Calls in flight as VEXA restarts reach nothing before the new start refuses the token: the
// page says it restarted. A restart found stays what the page says.
it.each([
  [["closed"], "closed"],
  [["closed", "restarted"], "restarted"],
  [["closed", "closed", "restarted", "closed"], "restarted"],
  [["restarted", "closed"], "restarted"],
])("failures %j end the session as %s", async (failures, end) => {
  vi.resetModules();
  const { BridgeTransportError: TransportError } = await import("../src/bridge/transport");
  const { noteCallFailure, sessionEnd } = await import("../src/layout/sessionEnded");
  const failure = {
    closed: () => new TransportError("Could not reach the application (workspace_list): TypeError: Failed to fetch", { unreachable: true }),
    restarted: () => new TransportError("Command workspace_list failed with HTTP 401", { status: 401 }),
  };
  for (const f of failures) expect(noteCallFailure(failure[f as keyof typeof failure]())).toBe(true);
  expect(sessionEnd()).toBe(end);
});

// The page logs a failed call unless it ended the session: that is noted for the notice
// instead, so the loads that fail with it after a restart log nothing.
it("logs a failure, and notes an ended session instead of logging it", async () => {
  vi.resetModules();
  const { BridgeTransportError: TransportError } = await import("../src/bridge/transport");
  const { reportFailure, sessionEnd } = await import("../src/layout/sessionEnded");
  const log = vi.spyOn(console, "error").mockImplementation(() => {});
  try {
    const other = new TransportError("Command get_mcp_servers failed with HTTP 503", { status: 503 });
    reportFailure("[Workspace] Failed to load MCP servers:", other);
    expect(log).toHaveBeenCalledWith("[Workspace] Failed to load MCP servers:", other);
    expect(sessionEnd()).toBeNull();
    reportFailure("[Workspace] Failed to load MCP servers:", new TransportError("Command get_mcp_servers failed with HTTP 401", { status: 401 }));
    expect(log).toHaveBeenCalledTimes(1);
    expect(sessionEnd()).toBe("restarted");
  } finally {
    log.mockRestore();
  }
});
