import { describe, expect, it } from "vitest";
import type { AssistantEventEnvelope, AssistantMessage, AssistantSession } from "../src/bridge/types";
import { applyAssistantEvent, type Stores } from "../src/stores/applyAssistantEvent";
import * as ops from "../src/stores/sessionState";

const session: AssistantSession = { id: "s", kind: "interactive", context: {}, createdAt: 1, updatedAt: 1 };
const msg = (id: string, role = "assistant", text = id, createdAt = 0): AssistantMessage => ({
  id,
  sessionId: "s",
  role,
  content: [{ type: "text", text }],
  createdAt,
});
const run = (id: string, status: string) => ({ id, sessionId: "s", status, startedAt: 0 });

const start = (): Stores => ({ sessions: ops.initSession(ops.emptyStore, session), activeRuns: {} });
function apply(stores: Stores, type: string, payload: object, extra: Partial<AssistantEventEnvelope> = {}, now = 1000): Stores {
  return applyAssistantEvent(stores, { sessionId: "s", timestamp: 0, event: { type, payload } as never, ...extra }, now);
}
const state = (stores: Stores) => stores.sessions.sessions.s;

describe("session events", () => {
  it("the same message twice is one message and counts once", () => {
    let s = start();
    s = { ...s, sessions: ops.loadSessionData(s.sessions, "s", { session, messages: [], totalCount: 5 }) };
    s = apply(s, "message_created", { message: msg("m") });
    s = apply(s, "message_created", { message: msg("m") });
    expect(state(s).messages.map((m) => m.id)).toEqual(["m"]);
    expect(state(s).totalMessageCount).toBe(6);
  });

  it("events for sessions that are not loaded change nothing", () => {
    const s = start();
    const other = { sessionId: "x" };
    expect(apply(s, "assistant_delta", { message_id: "m", text: "hi" }, other)).toBe(s);
    expect(apply(s, "assistant_message_completed", { message: msg("m") })).toBe(s);
  });

  it("a finished run drops streamed text, the question and the streaming state", () => {
    let s = start();
    s = apply(s, "run_started", { run: run("r", "running") }, { workspaceId: "w" });
    s = apply(s, "assistant_delta", { message_id: "m", text: "par" });
    s = apply(s, "assistant_delta", { message_id: "m", text: "tial" });
    expect(s.sessions.streamingText.s).toEqual({ m: "partial" });
    s = apply(s, "ask_user_requested", { pending_id: "p", question: "q", multi_select: false });
    s = apply(s, "run_completed", { run: run("r", "completed") }, { workspaceId: "w" });
    expect(state(s)).toMatchObject({ isStreaming: false, pendingAskUser: null, runStartedAt: null });
    expect(s.sessions.streamingText.s).toBeUndefined();
    expect(s.activeRuns).toEqual({});
  });

  it("streamed thinking is kept as it comes and goes when its message completes", () => {
    let s = start();
    s = apply(s, "message_created", { message: { ...msg("m"), content: [] } });
    s = apply(s, "assistant_thinking_delta", { message_id: "m", text: "Weighing " });
    s = apply(s, "assistant_thinking_delta", { message_id: "m", text: "the options" });
    s = apply(s, "assistant_delta", { message_id: "m", text: "Done" });
    expect(s.sessions.streamingThinking.s).toEqual({ m: "Weighing the options" });
    expect(state(s).isStreaming).toBe(true);
    const done = { ...msg("m"), content: [{ type: "thinking", text: "Weighing the options" }, { type: "text", text: "Done" }] };
    s = apply(s, "assistant_message_completed", { message: done });
    expect(s.sessions.streamingThinking.s).toEqual({});
    expect(s.sessions.streamingText.s).toEqual({});
  });

  it("the run start time is set when first seen running and kept while it waits", () => {
    let s = start();
    s = apply(s, "run_queued", { run: run("r", "queued") }, {}, 10);
    expect(state(s).runStartedAt).toBeNull();
    s = apply(s, "run_started", { run: run("r", "running") }, {}, 20);
    s = applyAssistantEvent(s, { sessionId: "s", timestamp: 0, event: { type: "run_started", payload: { run: run("r", "waiting_for_tool") } } as never }, 30);
    s = apply(s, "run_started", { run: run("r", "running") }, {}, 40);
    expect(state(s).runStartedAt).toBe(20);
  });

  it("run events without a workspace leave the active-run counts alone", () => {
    const s = apply(start(), "run_started", { run: run("r", "running") });
    expect(s.activeRuns).toEqual({});
    expect(state(s).isStreaming).toBe(true);
  });

  it("delivered ids keep the larger of 200 and the batch", () => {
    let s = start();
    const batch = Array.from({ length: 250 }, (_, i) => `a${i}`);
    s = apply(s, "queued_messages_delivered", { message_ids: batch });
    expect(s.sessions.deliveredQueuedMessageIds.s).toHaveLength(250);
    s = apply(s, "queued_messages_delivered", { message_ids: Array.from({ length: 10 }, (_, i) => `b${i}`) });
    const kept = s.sessions.deliveredQueuedMessageIds.s;
    expect(kept).toHaveLength(200);
    expect(kept[kept.length - 1]).toBe("b9");
    expect(kept[0]).toBe("a60");
  });

  it("a message delivered before it is marked queued is not shown as queued", () => {
    let s = start();
    s = apply(s, "queued_messages_delivered", { message_ids: ["q"] });
    s = { ...s, sessions: ops.markMessageQueued(s.sessions, "s", "q") };
    expect(state(s).queuedMessageIds).toEqual([]);
  });

  it("deleting a user message keeps its text as a recoverable prompt", () => {
    let s = start();
    s = apply(s, "message_created", { message: msg("blank", "user", "   ") });
    s = apply(s, "message_created", { message: msg("a", "assistant", "answer") });
    s = apply(s, "message_created", { message: msg("u", "user", " try again ") });
    s = apply(s, "message_deleted", { message_id: "blank" });
    expect(s.sessions.recoverablePrompts.s).toBeUndefined();
    s = apply(s, "message_deleted", { message_id: "a" });
    expect(s.sessions.recoverablePrompts.s).toBeUndefined();
    s = apply(s, "message_deleted", { message_id: "u" });
    expect(s.sessions.recoverablePrompts.s).toBe("try again");
    expect(state(s).messages).toEqual([]);
  });

  it("a second deleted prompt joins the one not yet taken back", () => {
    let s = start();
    s = apply(s, "message_created", { message: msg("u1", "user", "first question") });
    s = apply(s, "message_created", { message: msg("u2", "user", "follow-up") });
    s = apply(s, "message_deleted", { message_id: "u1" });
    s = apply(s, "message_deleted", { message_id: "u2" });
    expect(s.sessions.recoverablePrompts.s).toBe("first question\n\nfollow-up");
  });

  it("ask_user_resolved for another question leaves the shown one", () => {
    let s = start();
    s = apply(s, "ask_user_requested", { pending_id: "p1", question: "q", multi_select: true, options: [] });
    s = apply(s, "ask_user_resolved", { pending_id: "p2" });
    expect(state(s).pendingAskUser).toMatchObject({ pendingId: "p1", multiSelect: true, extraContext: null });
    s = apply(s, "ask_user_resolved", { pending_id: "p1" });
    expect(state(s).pendingAskUser).toBeNull();
  });
});

describe("tool calls", () => {
  const call = (runId: string, status: string) => ({ id: "call_0", runId, sessionId: "s", status, params: {}, startedAt: 0 });
  it("a reused call id keeps one row per run, through events and pages", () => {
    let s = start();
    s = apply(s, "tool_call_started", { tool_call: call("r1", "running") });
    s = apply(s, "tool_call_completed", { tool_call: call("r1", "completed") });
    s = apply(s, "tool_call_started", { tool_call: call("r2", "running") });
    expect(state(s).toolCalls.map((c) => [c.runId, c.status])).toEqual([["r1", "completed"], ["r2", "running"]]);
    const paged = ops.prependMessagePage(s.sessions, "s", [], [call("r1", "completed"), call("r0", "failed")], null, false);
    expect(paged.sessions.s.toolCalls.map((c) => c.runId)).toEqual(["r1", "r2", "r0"]);
  });
});

describe("loadSessionData", () => {
  it("a reload during a stream keeps streaming state and the question", () => {
    let s = start();
    s = apply(s, "run_started", { run: run("r", "running") }, {}, 50);
    s = apply(s, "ask_user_requested", { pending_id: "p", question: "q", multi_select: false });
    const sessions = ops.loadSessionData(s.sessions, "s", { session, messages: [msg("m")], queuedMessageIds: ["x"] });
    expect(sessions.sessions.s).toMatchObject({ isStreaming: true, runStartedAt: 50, queuedMessageIds: [] });
    expect(sessions.sessions.s.pendingAskUser?.pendingId).toBe("p");
  });

  it("reloading the newest page keeps the older pages the user loaded, and their cursor", () => {
    const older = [msg("m1", "user", "1", 1), msg("m2", "assistant", "2", 2)];
    const newest = [msg("m3", "user", "3", 3), msg("m4", "assistant", "4", 4)];
    const olderCursor = { sessionId: "s", createdAt: 1, messageId: "m1" };
    let store = ops.loadSessionData(ops.emptyStore, "s", {
      session,
      messages: newest,
      cursor: { sessionId: "s", createdAt: 3, messageId: "m3" },
      hasMore: true,
      totalCount: 6,
    });
    store = ops.prependMessagePage(store, "s", older, [], olderCursor, true, 6);
    const after = [msg("m4", "assistant", "4", 4), msg("m5", "user", "5", 5), msg("m6", "assistant", "6", 6)];
    store = ops.loadSessionData(store, "s", {
      session,
      messages: [newest[0], ...after],
      cursor: { sessionId: "s", createdAt: 3, messageId: "m3" },
      hasMore: true,
      totalCount: 8,
    });
    expect(store.sessions.s.messages.map((m) => m.id)).toEqual(["m1", "m2", "m3", "m4", "m5", "m6"]);
    expect(store.sessions.s.olderMessageCursor).toEqual(olderCursor);
    expect(store.sessions.s.hasOlderMessages).toBe(true);
    expect(store.sessions.s.totalMessageCount).toBe(8);
  });

  it("a page that no longer overlaps the loaded list replaces it", () => {
    let store = ops.loadSessionData(ops.emptyStore, "s", { session, messages: [msg("a")], hasMore: true });
    const cursor = { sessionId: "s", createdAt: 9, messageId: "y" };
    store = ops.loadSessionData(store, "s", { session, messages: [msg("y"), msg("z")], cursor, hasMore: true });
    expect(store.sessions.s.messages.map((m) => m.id)).toEqual(["y", "z"]);
    expect(store.sessions.s.olderMessageCursor).toEqual(cursor);
  });

  it("removeSession forgets its tab entries", () => {
    let store = ops.initSession(ops.emptyStore, session);
    store = ops.setActiveSessionForTab(store, "workspace:w", "s");
    store = ops.removeSession(store, "s");
    expect(store.sessions).toEqual({});
    expect(store.activeSessionByTab).toEqual({});
  });
});
