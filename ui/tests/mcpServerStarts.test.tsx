// @vitest-environment jsdom
// The MCP servers' starts as the runs report them, and what the context bar makes of them
// and of a server turned off: the words on each badge, the one notice line, its undo.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AssistantEventEnvelope, McpServerView } from "../src/bridge/types";

const bridge = vi.hoisted(() => ({
  snapshot: { selectedMcpServerIds: ["slow", "quick"], disabledMcpServerIds: [] as string[], providerConnectionIds: ["c"] },
  updates: [] as Array<[string, string[], string[]]>,
  retried: [] as string[],
  retryGate: Promise.resolve() as Promise<void>,
  retryError: null as string | null,
}));
const server = (id: string, name: string): McpServerView =>
  ({ id, name, enabled: true, transport: { type: "stdio", command: "node", args: [], env: [] }, auth: { type: "none" } }) as never;

vi.mock("../src/bridge/commands", () => ({
  workspaceGetSnapshot: vi.fn(async () => bridge.snapshot),
  getMcpServers: vi.fn(async () => [server("slow", "Everything"), server("quick", "Docs")]),
  providerConnectionList: vi.fn(async () => [{ id: "c", name: "Stand-in", enabled: true, modelId: "m" }]),
  workspaceUpdateSessionMcp: vi.fn(async (ws: string, ids: string[], disabled: string[]) => {
    bridge.updates.push([ws, ids, disabled]);
    return null;
  }),
  workspaceSetProvider: vi.fn(async () => null),
  retryMcpServer: vi.fn(async (id: string) => {
    bridge.retried.push(id);
    await bridge.retryGate;
    return { ...server(id, id === "slow" ? "Everything" : "Docs"), connectionError: bridge.retryError };
  }),
}));
vi.mock("../src/bridge/transport", () => ({ listen: vi.fn(async () => () => {}) }));

import { barNotice, chipState, nextTimedChange, START_ENDING_SHOWN_MS, UNDO_SHOWN_MS } from "../src/composer/contextBarLogic";
import { WorkspaceContextBar } from "../src/composer/WorkspaceContextBar";
import { dispatchAssistantEvent, useMcpServerStartStore } from "../src/stores/assistantStore";
import { applyMcpServerEvent, noServerStarts, startsOutdatedBy, type McpServerStarts } from "../src/stores/mcpServerStarts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  useMcpServerStartStore.setState({ starts: noServerStarts });
  bridge.updates.length = 0;
  bridge.retried.length = 0;
  bridge.retryGate = Promise.resolve();
  bridge.retryError = null;
});

const status = (serverId: string, state: "starting" | "ready" | "unavailable", runId = "r1", error?: string): AssistantEventEnvelope => ({
  sessionId: "s1",
  runId,
  workspaceId: "w1",
  timestamp: 0,
  event: { type: "mcp_server_status", payload: { server_id: serverId, server_name: serverId.toUpperCase(), status: state, ...(error ? { error } : {}) } },
});
const ended = (runId: string): AssistantEventEnvelope =>
  ({ sessionId: "s1", runId, timestamp: 0, event: { type: "run_completed", payload: { run: { id: runId } } } }) as never;

describe("the servers' starts as the runs report them", () => {
  it("follows each server from starting to its end, and forgets what an ended run was still waiting for", () => {
    let s: McpServerStarts = noServerStarts;
    s = applyMcpServerEvent(s, status("a", "starting"), 1);
    s = applyMcpServerEvent(s, status("b", "starting", "r2"), 2);
    s = applyMcpServerEvent(s, status("c", "unavailable", "r1", "spawn failed"), 3);
    expect(s.a).toEqual({ status: "starting", serverName: "A", error: null, runId: "r1", at: 1 });
    expect(s.c.error).toBe("spawn failed");
    s = applyMcpServerEvent(s, status("a", "ready"), 4);
    expect(s.a.status).toBe("ready");
    const before = applyMcpServerEvent(s, status("b", "starting", "r2"), 5);
    const after = applyMcpServerEvent(before, ended("r2"));
    expect(after.b).toBeUndefined();
    expect(after.a.status).toBe("ready");
    expect(after.c.status).toBe("unavailable");
    // Events that change nothing keep the same state, so nothing is redrawn.
    expect(applyMcpServerEvent(after, ended("r9"), 6)).toBe(after);
    expect(applyMcpServerEvent(after, { ...ended("r1"), event: { type: "assistant_delta", payload: { message_id: "m", text: "x" } } }, 6)).toBe(after);
  });
});

describe("a server's badge", () => {
  const base = { agent: false, disabled: false, now: 10_000 };
  const start = (s: "starting" | "ready" | "unavailable", at = 9_000, error: string | null = null) => ({
    status: s,
    serverName: "Everything",
    error,
    runId: "r",
    at,
  });
  it.each([
    ["attached and idle", {}, {}, "on", null],
    ["off for the conversation", {}, { disabled: true, start: start("starting") }, "off", "off"],
    ["starting", {}, { start: start("starting") }, "starting", "starting…"],
    ["just ready", {}, { start: start("ready") }, "ready", "ready"],
    ["ready a while ago", {}, { start: start("ready", 10_000 - START_ENDING_SHOWN_MS) }, "on", null],
    ["ready, over an older failure of the view", { connectionError: "old" }, { start: start("ready", 0) }, "on", null],
    ["failed to start", {}, { start: start("unavailable", 0, "spawn failed") }, "unavailable", "unavailable"],
    ["failed in the view only", { connectionError: "spawn failed" }, {}, "unavailable", "unavailable"],
  ] as const)("%s", (_what, view, opts, want, tag) => {
    const chip = chipState({ name: "Everything", ...view }, { ...base, ...opts });
    expect(chip.status).toBe(want);
    expect(chip.tag).toBe(tag);
  });
  it("keeps the tooltip's words and adds the reason", () => {
    expect(chipState({ name: "E" }, { ...base, disabled: true }).title).toBe("E: click to enable\nOff for this conversation: its tools are not offered.");
    expect(chipState({ name: "E", connectionError: "boom" }, base).title).toBe("E: click to disable\nCould not connect: boom");
    expect(chipState({ name: "E" }, { ...base, agent: true }).title).toBe("E: configured in agent settings");
  });
});

describe("the bar's notice", () => {
  const servers = [
    { id: "a", name: "Everything" },
    { id: "b", name: "Docs" },
  ];
  const at = (status: "starting" | "ready" | "unavailable", when: number, error: string | null = null) => ({ status, serverName: "", error, runId: "r", at: when });
  const notice = (starts: McpServerStarts, more: Partial<Parameters<typeof barNotice>[0]> = {}) =>
    barNotice({ servers, disabledIds: [], starts, turnedOff: null, now: 10_000, ...more });

  it("names the servers that are starting, then how their start ended, for a while", () => {
    expect(notice({ a: at("starting", 1) })?.text).toBe("Starting MCP server “Everything”…");
    expect(notice({ a: at("starting", 1), b: at("starting", 2) })?.text).toBe("Starting MCP servers “Everything” and “Docs”…");
    expect(notice({ a: at("starting", 1), b: at("ready", 9_999) })?.kind).toBe("starting");
    expect(notice({ a: at("ready", 9_000) })?.text).toBe("MCP server “Everything” is ready.");
    expect(notice({ a: at("ready", 9_000), b: at("unavailable", 9_500, "spawn failed") })?.text).toBe("MCP server “Docs” is unavailable: spawn failed");
    expect(notice({ a: at("ready", 10_000 - START_ENDING_SHOWN_MS) })).toBeNull();
    expect(notice({ a: at("starting", 1) }, { disabledIds: ["a"] })).toBeNull();
    expect(notice({ z: at("starting", 1) })).toBeNull();
  });

  it("keeps a server that failed to start unavailable, with the retry, until a start or the view says otherwise", () => {
    const failed = { a: at("unavailable", 1, "did not answer within 30 s") };
    expect(notice(failed)).toEqual({
      kind: "unavailable",
      retryIds: ["a"],
      text: "MCP server “Everything” is unavailable: did not answer within 30 s",
    });
    expect(notice({}, { servers: [{ id: "a", name: "Everything", connectionError: "spawn failed" }, servers[1]] })).toMatchObject({
      retryIds: ["a"],
      text: "MCP server “Everything” is unavailable: spawn failed",
    });
    expect(notice({ ...failed, b: at("unavailable", 2) })).toMatchObject({ retryIds: ["a", "b"], text: "MCP servers “Everything” and “Docs” are unavailable." });
    // A start under way, or one that succeeded after the view's failure, comes first.
    const viewFailed = { servers: [{ id: "a", name: "Everything", connectionError: "spawn failed" }] };
    expect(notice({ a: at("starting", 5) }, viewFailed)?.kind).toBe("starting");
    expect(notice({ a: at("ready", 10_000 - START_ENDING_SHOWN_MS) }, viewFailed)).toBeNull();
    expect(notice(failed, { disabledIds: ["a"] })).toBeNull();
    expect(nextTimedChange(failed, null, 10_000)).toBeNull();
  });

  it("gives up the starts that a fresher read of the views contradicts", () => {
    const starts = { a: at("unavailable", 1, "boom"), b: at("ready", 2), c: at("starting", 3), d: at("unavailable", 50) };
    const views = [{ id: "a" }, { id: "b", connectionError: "boom" }, { id: "c", connectionError: "x" }, { id: "d" }];
    expect(startsOutdatedBy(starts, views, 10)).toEqual(["a", "b"]);
    expect(startsOutdatedBy(starts, [{ id: "a", connectionError: "boom" }, { id: "b" }], 10)).toEqual([]);
  });

  it("offers the undo of a server just turned off before anything else, while it is off", () => {
    const turnedOff = { serverId: "a", at: 9_000 };
    expect(notice({ b: at("starting", 1) }, { disabledIds: ["a"], turnedOff })).toEqual({
      kind: "undo",
      serverId: "a",
      text: "“Everything” is off for this conversation: its tools are not offered.",
    });
    expect(notice({}, { disabledIds: [], turnedOff })).toBeNull();
    expect(notice({}, { disabledIds: ["a"], turnedOff: { serverId: "a", at: 10_000 - UNDO_SHOWN_MS } })).toBeNull();
  });

  it("is redrawn when its words run out, and never for a start still under way", () => {
    expect(nextTimedChange({ a: at("starting", 1) }, null, 10_000)).toBeNull();
    expect(nextTimedChange({ a: at("ready", 9_000) }, { serverId: "b", at: 9_500 }, 10_000)).toBe(9_000 + START_ENDING_SHOWN_MS - 10_000);
    expect(nextTimedChange({ a: at("ready", 0) }, null, 10_000)).toBeNull();
  });
});

describe("the context bar", () => {
  const flush = () => act(async () => {});

  it("says which server is starting and that it is ready, on its badge and in its notice", async () => {
    const view = render(<WorkspaceContextBar workspaceId="w1" />);
    await flush();
    const badge = () => view.getByRole("button", { name: /Everything/ });
    expect(badge().textContent).not.toMatch(/starting|ready|off/);
    act(() => dispatchAssistantEvent(status("slow", "starting")));
    expect(badge().textContent).toContain("starting…");
    expect(view.getByRole("status").textContent).toBe("Starting MCP server “Everything”…");
    act(() => dispatchAssistantEvent(status("slow", "ready")));
    expect(badge().textContent).toContain("ready");
    expect(view.getByRole("status").textContent).toBe("MCP server “Everything” is ready.");
  });

  it("turns a server off with one click, says so, and turns it on again from the notice", async () => {
    const view = render(<WorkspaceContextBar workspaceId="w1" />);
    await flush();
    const badge = view.getByRole("button", { name: /Everything/ });
    expect(badge.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(badge);
    await flush();
    expect(badge.getAttribute("aria-pressed")).toBe("false");
    expect(badge.textContent).toContain("off");
    expect(bridge.updates.at(-1)).toEqual(["w1", ["quick"], ["slow"]]);
    expect(view.getByRole("status").textContent).toContain("“Everything” is off for this conversation");
    fireEvent.click(view.getByRole("button", { name: "Turn on again" }));
    await flush();
    expect(badge.getAttribute("aria-pressed")).toBe("true");
    expect(bridge.updates.at(-1)).toEqual(["w1", ["slow", "quick"], []]);
    expect(view.getByRole("status").textContent).toBe("");
    expect(document.activeElement).toBe(badge);
  });

  it("retries an unavailable server from its notice: the badge follows the new start", async () => {
    let open = () => {};
    bridge.retryGate = new Promise<void>((resolve) => (open = resolve));
    const view = render(<WorkspaceContextBar workspaceId="w1" />);
    await flush();
    act(() => dispatchAssistantEvent(status("slow", "unavailable", "r1", "did not answer within 30 s")));
    const badge = () => view.getByRole("button", { name: /Everything/ });
    expect(badge().textContent).toContain("unavailable");
    expect(view.getByRole("status").textContent).toContain("MCP server “Everything” is unavailable: did not answer within 30 s");
    fireEvent.click(view.getByRole("button", { name: "Retry" }));
    await flush();
    expect(bridge.retried).toEqual(["slow"]);
    expect(badge().textContent).toContain("starting…");
    expect(document.activeElement).toBe(badge());
    await act(async () => open());
    await flush();
    expect(badge().textContent).toContain("ready");
    expect(view.queryByRole("button", { name: "Retry" })).toBeNull();
  });

  it("lets the undo go after a while; the badge still says off", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const view = render(<WorkspaceContextBar workspaceId="w1" />);
    await flush();
    fireEvent.click(view.getByRole("button", { name: /Everything/ }));
    await flush();
    expect(view.queryByRole("button", { name: "Turn on again" })).not.toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(UNDO_SHOWN_MS + 100);
    });
    expect(view.queryByRole("button", { name: "Turn on again" })).toBeNull();
    expect(view.getByRole("button", { name: /Everything/ }).textContent).toContain("off");
  });
});
