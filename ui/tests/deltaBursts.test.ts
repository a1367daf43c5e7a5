// A burst of streamed deltas is applied as it comes and shown once, not once per delta;
// whatever comes next sees all of it, in order.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AssistantEventEnvelope } from "../src/bridge/types";
import { assistantStore, dispatchAssistantEvent, showStreamedDeltas, useAssistantStore } from "../src/stores/assistantStore";

const session = { id: "s", kind: "interactive", context: { workspaceId: "w" }, createdAt: 1, updatedAt: 1 } as never;
const event = (type: string, payload: object): AssistantEventEnvelope =>
  ({ sessionId: "s", runId: "r", workspaceId: "w", timestamp: 0, event: { type, payload } }) as never;
const delta = (text: string) => event("assistant_delta", { message_id: "m", text });

afterEach(() => {
  showStreamedDeltas();
  vi.useRealTimers();
});

describe("delta bursts", () => {
  it("shows a thousand deltas in one store change, and a run's end after all of them", () => {
    vi.useFakeTimers();
    assistantStore.initSession(session);
    const changes: string[] = [];
    const stop = useAssistantStore.subscribe((s) => changes.push(`${s.streamingText.s?.m?.length ?? 0}:${s.sessions.s.isStreaming}`));
    for (let i = 0; i < 1000; i++) dispatchAssistantEvent(delta("ab"));
    expect(changes).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(changes).toEqual(["2000:true"]);

    for (let i = 0; i < 10; i++) dispatchAssistantEvent(delta("cd"));
    // A reader of the store sees what has come, shown or not.
    expect(assistantStore.get().streamingText.s.m.length).toBe(2020);
    dispatchAssistantEvent(delta("ef"));
    dispatchAssistantEvent(event("run_completed", { run: { id: "r", sessionId: "s", status: "completed", startedAt: 0 } }));
    expect(changes.slice(1)).toEqual(["2020:true", "2022:true", "0:false"]);
    stop();
  });
});
