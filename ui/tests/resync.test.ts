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
