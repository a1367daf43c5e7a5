// A compaction the user asked for, as the page keeps it: under way from its start (or from
// a read after a reload) to its end, and its end told only where nobody awaited it.
import { describe, expect, it } from "vitest";
import type { AssistantEventEnvelope, CompactionEndStatus } from "../src/bridge/types";
import { applyCompactionEvent, applyCompactionRead, compactionEndText, compactionOf, type Compactions } from "../src/stores/compactions";

const started = (sessionId: string, at: number): AssistantEventEnvelope =>
  ({ sessionId, timestamp: at, event: { type: "compaction_started", payload: { started_at: at } } }) as AssistantEventEnvelope;
const ended = (sessionId: string, status: CompactionEndStatus, error?: string): AssistantEventEnvelope =>
  ({ sessionId, timestamp: 0, event: { type: "compaction_ended", payload: error ? { status, error } : { status } } }) as AssistantEventEnvelope;

describe("compactions", () => {
  it("runs from its start to its end, one session apart from another", () => {
    let all: Compactions = {};
    all = applyCompactionEvent(all, started("a", 5));
    expect(compactionOf(all, "a")).toMatchObject({ running: true, startedAt: 5, ended: null });
    expect(compactionOf(all, "b").running).toBe(false);
    all = applyCompactionEvent(all, ended("a", "cancelled"));
    expect(compactionOf(all, "a")).toMatchObject({ running: false, ended: { status: "cancelled", error: null } });
  });

  it("tells an end only where no request of the page awaits it", () => {
    const awaited: Compactions = { a: { running: true, startedAt: 1, ended: null, awaited: true } };
    expect(compactionOf(applyCompactionEvent(awaited, ended("a", "completed")), "a")).toMatchObject({ running: false, ended: null });
  });

  it("takes a read after a reload, and a read that agrees changes nothing", () => {
    const read = applyCompactionRead({}, "a", true, 7);
    expect(compactionOf(read, "a")).toMatchObject({ running: true, startedAt: 7 });
    expect(applyCompactionRead(read, "a", true, 9)).toBe(read);
    expect(compactionOf(applyCompactionRead(read, "a", false, null), "a").running).toBe(false);
  });

  it.each([
    ["completed", undefined, "The conversation was compacted."],
    ["nothing_to_compact", undefined, "There was not enough history to compact."],
    ["cancelled", undefined, "The compaction was stopped; nothing was stored."],
    ["failed", "Compaction summary was empty", "The compaction failed: Compaction summary was empty"],
  ] as const)("says how it ended: %s", (status, error, text) => {
    expect(compactionEndText({ status, error: error ?? null })).toBe(text);
  });
});
