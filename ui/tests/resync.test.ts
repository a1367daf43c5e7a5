// Reading the page's state again after the event socket came back.
import { beforeEach, describe, expect, it } from "vitest";
import type { AssistantMessage, AssistantRun, AssistantSession, MessagePage, WorkspaceSnapshot } from "../src/bridge/types";
import { assistantStore, dispatchAssistantEvent, useActiveRunStore, useAssistantStore } from "../src/stores/assistantStore";
import { resyncAfterReconnect, type ResyncSource } from "../src/stores/resync";
import * as ops from "../src/stores/sessionState";

const session: AssistantSession = { id: "s", kind: "interactive", context: { workspaceId: "w" }, createdAt: 1, updatedAt: 1 };
const msg = (id: string, role: string, text: string, createdAt: number): AssistantMessage => ({
  id,
  sessionId: "s",
  role,
  content: [{ type: "text", text }],
  createdAt,
});
const run = (id: string, status: string, startedAt = 10): AssistantRun => ({ id, sessionId: "s", status, startedAt });
const page = (messages: AssistantMessage[]): MessagePage => ({ messages, toolCalls: [], hasMore: false, totalCount: messages.length });
const event = (type: string, payload: object) =>
  dispatchAssistantEvent({ sessionId: "s", workspaceId: "w", timestamp: 0, event: { type, payload } as never });

/** A native side as it stands after the gap, counting what was asked. */
function source(
  native: { messages: AssistantMessage[]; runs: AssistantRun[]; queued?: string[]; pending?: WorkspaceSnapshot["pendingAskUser"] },
  during?: () => void,
) {
  const asked: string[] = [];
  const src: ResyncSource = {
    async snapshot(workspaceId) {
      asked.push(`snapshot:${workspaceId}`);
      return { workspaceId, session, runs: native.runs, queuedMessageIds: native.queued ?? [], pendingAskUser: native.pending } as WorkspaceSnapshot;
    },
    async messagesPage(sessionId) {
      asked.push(`page:${sessionId}`);
      during?.();
      return page(native.messages);
    },
    async runs(sessionId) {
      asked.push(`runs:${sessionId}`);
      return native.runs;
    },
  };
  return { src, asked };
}

const state = () => useAssistantStore.getState().sessions.s;

/** A session shown in its workspace tab, mid-run: a streamed reply, a queued follow-up. */
function streamingSession() {
  assistantStore.initSession(session);
  assistantStore.setActiveSessionForTab("workspace:w", "s");
  assistantStore.loadSessionData("s", { session, messages: [msg("u1", "user", "Hi", 1)] });
  event("run_started", { run: run("r1", "running") });
  event("message_created", { message: msg("a1", "assistant", "", 2) });
  event("assistant_delta", { message_id: "a1", text: "Half a rep" });
  event("message_created", { message: msg("u2", "user", "And then?", 3) });
  assistantStore.markMessageQueued("s", "u2");
}

beforeEach(() => {
  useAssistantStore.setState(ops.emptyStore, true);
  useActiveRunStore.setState({ activeRunsByWorkspace: {} });
});

describe("re-reading after a reconnect", () => {
  it("a run that finished while the socket was down leaves the session idle with the finished reply", async () => {
    streamingSession();
    expect(state().isStreaming).toBe(true);
    const { src, asked } = source({
      messages: [msg("u1", "user", "Hi", 1), msg("a1", "assistant", "Half a reply, and the rest.", 2), msg("u2", "user", "And then?", 3), msg("a2", "assistant", "Then this.", 4)],
      runs: [run("r1", "completed", 10), run("r2", "completed", 20)],
      queued: [],
    });
    await resyncAfterReconnect(src);
    expect(asked.sort()).toEqual(["page:s", "runs:s", "snapshot:w"]);
    expect(state()).toMatchObject({ isStreaming: false, runStartedAt: null, queuedMessageIds: [] });
    expect(state().messages.map((m) => m.id)).toEqual(["u1", "a1", "u2", "a2"]);
    expect(useAssistantStore.getState().streamingText.s).toBeUndefined();
    expect(useActiveRunStore.getState().activeRunsByWorkspace).toEqual({});
  });

  it("a run still active keeps streaming and is counted", async () => {
    streamingSession();
    useActiveRunStore.setState({ activeRunsByWorkspace: {} });
    const { src } = source({ messages: [msg("u1", "user", "Hi", 1), msg("a1", "assistant", "", 2)], runs: [run("r1", "running")], queued: ["u2"] });
    await resyncAfterReconnect(src);
    expect(state().isStreaming).toBe(true);
    expect(useActiveRunStore.getState().activeRunsByWorkspace).toEqual({ w: ["r1"] });
  });

  it("events that overtake the reads win: the streaming state stays theirs and their messages stay", async () => {
    streamingSession();
    // While the page is read, the run completes and a new message arrives by events.
    const { src } = source({ messages: [msg("u1", "user", "Hi", 1), msg("a1", "assistant", "", 2)], runs: [run("r1", "running")] }, () => {
      event("run_completed", { run: run("r1", "completed") });
      event("message_created", { message: msg("u3", "user", "Late", 9) });
    });
    await resyncAfterReconnect(src);
    expect(state().isStreaming).toBe(false);
    expect(state().runs.find((r) => r.id === "r1")?.status).toBe("completed");
    expect(state().messages.map((m) => m.id)).toContain("u3");
  });

  it.each([
    ["a question asked while the socket was down is shown", "q-new", [], "q-new"],
    ["a question whose resolution arrived before the read stays gone", "q-old", ["q-old"], null],
  ])("%s", async (_name, pendingId, resolved, shown) => {
    streamingSession();
    for (const id of resolved) event("ask_user_resolved", { pending_id: id });
    const question = { pendingId, question: "Which one?", options: [{ label: "A", description: null }], multiSelect: false, extraContext: null };
    const { src } = source({ messages: [msg("u1", "user", "Hi", 1)], runs: [run("r1", "waiting_for_tool")], pending: question });
    await resyncAfterReconnect(src);
    expect(state().pendingAskUser?.pendingId ?? null).toBe(shown);
  });

  it("sessions neither shown nor streaming are left alone", async () => {
    assistantStore.initSession({ ...session, id: "quiet" });
    const { src, asked } = source({ messages: [], runs: [] });
    await resyncAfterReconnect(src);
    expect(asked).toEqual([]);
  });
});

describe("settleRunStatuses", () => {
  const streaming = () => {
    let s = ops.initSession(ops.emptyStore, session);
    s = ops.setRunStatus(s, "s", run("r1", "running"), 50);
    s = ops.appendDelta(s, "s", "a1", "text");
    return ops.setAskUserPending(s, "s", { pendingId: "p", question: "q", options: null, multiSelect: false, extraContext: null });
  };

  it.each([
    ["no runs at all", [], false],
    ["only finished runs", [run("r1", "cancelled")], false],
    ["a run waiting for a tool", [run("r1", "completed"), run("r2", "waiting_for_tool")], true],
  ])("%s → streaming %s", (_name, runs, streams) => {
    const s = ops.settleRunStatuses(streaming(), "s", runs as AssistantRun[], 99);
    expect(s.sessions.s.isStreaming).toBe(streams);
    expect(!!s.streamingText.s).toBe(streams);
    expect(s.sessions.s.pendingAskUser === null).toBe(!streams);
  });

  it("an idle session with no active run stays the same object", () => {
    const idle = ops.initSession(ops.emptyStore, session);
    expect(ops.settleRunStatuses(idle, "s", [run("r1", "completed")])).toBe(idle);
  });
});

describe("a reconnect mid-reply joins what the page loads with what its socket brings", () => {
  // A reply of numbered pieces (one outside the BMP: offsets count UTF-16 units, as the page does).
  const pieces = Array.from({ length: 12 }, (_, i) => (i === 5 ? `p${i}😀 ` : `p${i} `));
  const offsetOf = (i: number) => pieces.slice(0, i).join("").length;
  const upTo = (n: number) => pieces.slice(0, n).join("");
  const delta = (i: number, type = "assistant_delta") => event(type, { message_id: "a1", text: pieces[i], offset: offsetOf(i) });
  /** The reply as the transcript shows it: the loaded text parts, then the streamed text. */
  const shown = () => {
    const m = state().messages.find((x) => x.id === "a1")!;
    const loaded = m.content.filter((p) => p.type === "text").map((p) => (p as { text: string }).text).join("");
    return loaded + (useAssistantStore.getState().streamingText.s?.a1 ?? "");
  };
  function streamingReply(heard: number) {
    assistantStore.initSession(session);
    assistantStore.setActiveSessionForTab("workspace:w", "s");
    assistantStore.loadSessionData("s", { session, messages: [msg("u1", "user", "Hi", 1)] });
    event("run_started", { run: run("r1", "running") });
    event("message_created", { message: msg("a1", "assistant", "", 2) });
    for (let i = 0; i < heard; i++) delta(i);
  }
  const live = (n: number) => ({ messages: [msg("u1", "user", "Hi", 1), msg("a1", "assistant", upTo(n), 2)], runs: [run("r1", "running")] });

  it.each([
    // pieces heard before the drop; the new socket's first piece; the live text the read
    // gets; how many of the socket's pieces arrive before the read's answer
    ["the read holds pieces the socket brought before its answer", 3, 6, 8, 3],
    ["the socket brings pieces after the answer that the read holds too", 3, 6, 9, 1],
    ["the read ends exactly where the socket's pieces go on", 2, 7, 7, 0],
    ["a piece lost in the gap is in the read", 4, 5, 10, 2],
  ])("%s", async (_name, heard, resumed, read, early) => {
    streamingReply(heard);
    const { src } = source(live(read), () => {
      for (let i = resumed; i < resumed + early; i++) delta(i);
    });
    await resyncAfterReconnect(src);
    for (let i = resumed + early; i < pieces.length; i++) delta(i);
    expect(shown()).toBe(upTo(pieces.length));
  });

  it("a hole in the socket's pieces starts the streamed text again at the next piece, and the read fills it", async () => {
    streamingReply(3);
    delta(7);
    expect(useAssistantStore.getState().streamingText.s.a1).toBe(pieces[7]);
    const { src } = source(live(8));
    await resyncAfterReconnect(src);
    for (let i = 8; i < pieces.length; i++) delta(i);
    expect(shown()).toBe(upTo(pieces.length));
  });

  it("thinking joins the same way, by its own offsets", async () => {
    streamingReply(0);
    for (let i = 0; i < 3; i++) delta(i, "assistant_thinking_delta");
    const thinking = { ...msg("a1", "assistant", "", 2), content: [{ type: "thinking", text: upTo(5) }] };
    const { src } = source({ messages: [msg("u1", "user", "Hi", 1), thinking], runs: [run("r1", "running")] });
    await resyncAfterReconnect(src);
    for (let i = 4; i < 7; i++) delta(i, "assistant_thinking_delta");
    expect(useAssistantStore.getState().streamingThinking.s.a1).toBe(pieces.slice(5, 7).join(""));
  });

  it("a reply that completes while the page reads it stays whole, not the read's part of it", async () => {
    streamingReply(3);
    const { src } = source(live(6), () => {
      for (let i = 3; i < pieces.length; i++) delta(i);
      event("assistant_message_completed", { message: msg("a1", "assistant", upTo(pieces.length), 2) });
    });
    await resyncAfterReconnect(src);
    expect(shown()).toBe(upTo(pieces.length));
  });

  it("pieces without an offset are appended as they come", () => {
    streamingReply(0);
    event("assistant_delta", { message_id: "a1", text: "one " });
    event("assistant_delta", { message_id: "a1", text: "one " });
    expect(shown()).toBe("one one ");
  });
});
