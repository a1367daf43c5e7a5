import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import * as api from "../src/bridge/commands";
import { Channel, CommandFailure, configureBridge, dispatchFrame, invoke, listen, pageId, reconnectDelay, socketProtocols } from "../src/bridge/transport";

// A real HTTP peer on the loopback: it records each call and answers from a table.
let server: Server;
const calls: { name: string; body: unknown }[] = [];
const credentials: { authorization?: string; cookie?: string }[] = [];
let answer: (name: string) => { status: number; body: string } = () => ({ status: 200, body: "null" });

beforeAll(async () => {
  server = createServer((req, res) => {
    let data = "";
    req.on("data", (chunk) => (data += chunk));
    req.on("end", () => {
      const name = decodeURIComponent((req.url ?? "").replace(/^\/ipc\//, ""));
      calls.push({ name, body: data ? JSON.parse(data) : null });
      credentials.push({ authorization: req.headers.authorization, cookie: req.headers.cookie });
      const { status, body } = answer(name);
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  configureBridge({ origin: () => `http://127.0.0.1:${port}`, WebSocket: undefined });
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

beforeEach(() => {
  calls.length = 0;
  credentials.length = 0;
  answer = () => ({ status: 200, body: "null" });
});

describe("invoke", () => {
  it("posts the arguments and returns the result", async () => {
    answer = () => ({ status: 200, body: '[{"id":"w1"}]' });
    await expect(api.workspaceList()).resolves.toEqual([{ id: "w1" }]);
    expect(calls).toEqual([{ name: "workspace_list", body: {} }]);
  });

  it("an empty success body is null", async () => {
    answer = () => ({ status: 200, body: "" });
    await expect(invoke("workspace_mark_opened", { workspaceId: "w" })).resolves.toBeNull();
  });

  it("a native error arrives as its message text", async () => {
    answer = () => ({ status: 400, body: '{"error":"Workspace name cannot be empty.","kind":"other"}' });
    await expect(api.workspaceSetTitle("w", " ")).rejects.toBe("Workspace name cannot be empty.");
  });

  it.each([
    ['{"error":"Invalid cron expression: x","kind":"invalid_input"}', "Invalid cron expression: x", "invalid_input"],
    ['{"error":"Unknown IANA timezone: `Mars/Base`","kind":"other"}', "Unknown IANA timezone: `Mars/Base`", "other"],
    ['{"error":"no kind from an older answer"}', "no kind from an older answer", "other"],
    ["not json", "not json", "other"],
  ])("a caller that decides gets the kind beside the text of %s", async (body, message, kind) => {
    answer = () => ({ status: 400, body });
    const failure = await api.workspacePreviewSchedule({ type: "cron", expression: "x", timezone: "UTC" }, 3).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect(failure).toMatchObject({ message, kind });
  });

  it("MCP server functions add their failure context", async () => {
    answer = () => ({ status: 400, body: '{"error":"MCP server name is required"}' });
    await expect(api.createMcpServer({ name: "" })).rejects.toThrow("Failed to create MCP server: MCP server name is required");
    // A failure is told with its context once.
    answer = () => ({ status: 400, body: '{"error":"Failed to create temp config file: Not a directory"}' });
    await expect(api.deleteMcpServer("s1")).rejects.toThrow(
      /^Failed to delete MCP server: Failed to create temp config file: Not a directory$/,
    );
  });

  it("plugin command names are URL-encoded in the path", async () => {
    await api.openerOpenUrl("https://example.org");
    expect(calls[0]).toEqual({ name: "plugin:opener|open_url", body: { url: "https://example.org" } });
  });

  it("the launch token travels as a bearer token, never as a cookie", async () => {
    configureBridge({ token: () => "launch-token" });
    try {
      await invoke("workspace_list");
    } finally {
      configureBridge({ token: () => null });
    }
    await invoke("workspace_list");
    expect(credentials).toEqual([{ authorization: "Bearer launch-token", cookie: undefined }, { authorization: undefined, cookie: undefined }]);
    expect(socketProtocols("launch-token")).toEqual(["vexa-bridge", "vexa-token.launch-token"]);
    expect(socketProtocols(null)).toEqual([]);
  });

  it("a refused request is an error, not a result, and says whether the page had a token to offer", async () => {
    answer = () => ({ status: 401, body: "" });
    await expect(api.workspaceList()).rejects.toThrow("HTTP 401");
    await expect(invoke("workspace_list")).rejects.toMatchObject({ withoutToken: true, status: 401 });
    configureBridge({ token: () => "stale-token" });
    try {
      await expect(invoke("workspace_list")).rejects.toMatchObject({ withoutToken: false });
    } finally {
      configureBridge({ token: () => null });
    }
  });
});

describe("arguments as sent", () => {
  it.each([
    [() => api.workspaceFork("w", ""), "workspace_fork", { request: { workspaceId: "w", prompt: null, title: null } }],
    [() => api.workspaceFork("w", "go"), "workspace_fork", { request: { workspaceId: "w", prompt: "go", title: null } }],
    [() => api.workspaceListDir("w", ""), "workspace_list_dir", { request: { workspaceId: "w", path: null } }],
    [() => api.workspaceGetSnapshot(), "workspace_get_snapshot", { workspaceId: "default", options: null }],
    [() => api.workspaceGetOrCreateSession(), "workspace_get_or_create_session", { workspaceId: "default" }],
    [() => api.workspaceCreate(), "workspace_create", { title: null }],
    [
      () => api.assistantLoadSessionMessagesPage({ sessionId: "s" }),
      "assistant_load_session_messages_page",
      { request: { sessionId: "s", before: null, limit: null, includeAncestors: true } },
    ],
    [() => api.assistantSendMessage("s", "hi", "c"), "assistant_send_message", { sessionId: "s", message: "hi", connectionId: "c", images: [] }],
    [
      () => api.workspaceUpdateSessionMcp("w", ["a"]),
      "workspace_update_session_mcp",
      { request: { workspaceId: "w", mcpServerIds: ["a"], disabledMcpServerIds: [] } },
    ],
    [
      () => api.workspaceStoreImage("w", "AAAA", "image/png"),
      "workspace_store_image",
      { request: { workspaceId: "w", dataBase64: "AAAA", mediaType: "image/png", filename: null } },
    ],
  ])("%#: %s", async (callIt, name, body) => {
    await callIt();
    expect(calls).toEqual([{ name, body }]);
  });

  it("a channel argument travels as its id", async () => {
    const channel = new Channel();
    await invoke("terminal_open", { workspaceId: null, cwd: null, cols: 80, rows: 24, onEvent: channel });
    expect(calls[0].body).toEqual({ workspaceId: null, cwd: null, cols: 80, rows: 24, onEvent: { __channel: channel.id } });
    channel.close();
  });
});

describe("event socket frames", () => {
  it("events reach their listeners until unlistened", async () => {
    const seen: unknown[] = [];
    const stop = await listen("permissions://attention", ({ payload }) => seen.push(payload));
    dispatchFrame({ kind: "event", event: "permissions://attention", payload: { pendingCount: 1 } });
    dispatchFrame({ kind: "event", event: "other", payload: 2 });
    stop();
    dispatchFrame({ kind: "event", event: "permissions://attention", payload: { pendingCount: 0 } });
    expect(seen).toEqual([{ pendingCount: 1 }]);
  });

  it("a channel id names this page, so its messages come to this page alone", () => {
    expect(pageId).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    const a = new Channel();
    const b = new Channel();
    expect(a.id.startsWith(`${pageId}:`)).toBe(true);
    expect(a.id).not.toBe(b.id);
    a.close();
    b.close();
  });

  it("channel messages are delivered in index order, then the end", () => {
    const got: unknown[] = [];
    let ended = false;
    const channel = new Channel<string>((m) => got.push(m));
    channel.onend = () => (ended = true);
    dispatchFrame({ kind: "channel", channel: channel.id, index: 1, message: "b" });
    dispatchFrame({ kind: "channel_end", channel: channel.id });
    expect(ended).toBe(false);
    dispatchFrame({ kind: "channel", channel: channel.id, index: 0, message: "a" });
    expect(got).toEqual(["a", "b"]);
    expect(ended).toBe(true);
    dispatchFrame({ kind: "channel", channel: channel.id, index: 2, message: "late" });
    expect(got).toEqual(["a", "b"]);
  });

  it("reconnects back off up to five seconds", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000]);
  });
});
