import { describe, expect, it } from "vitest";
import type { AssistantMessage, AssistantRun, AssistantToolCall, ContentPart } from "../src/bridge/types";
import {
  assistantSegments,
  buildTranscriptItems,
  forceScrollKey,
  isContinuation,
  itemKey,
  stopMarks,
  thinkingPreview,
  toolCallsByMessage,
  visibleMessages,
} from "../src/transcript/transcriptModel";
import {
  activeRunsOf,
  entryForPath,
  nextRunText,
  runErrorOf,
  scheduleText,
  isStopShortcut,
  choosePanel,
  emptyPanelState,
  effectiveChatInset,
  mcpFailureNotices,
  workspaceLayout,
  type McpServerStatus,
} from "../src/workspace/workspaceModel";

let clock = 0;
const m = (id: string, role: string, content: ContentPart[]): AssistantMessage => ({ id, sessionId: "s", role, content, createdAt: ++clock });
const text = (t: string): ContentPart => ({ type: "text", text: t });
const tool = (id: string, name = "fs_read"): ContentPart => ({ type: "tool_use", tool_call_id: id, tool_name: name, arguments: {} });

describe("transcript rows", () => {
  it("an assistant message with only empty parts shows unless streamed text exists", () => {
    const empty = m("e", "assistant", [text(""), { type: "thinking", text: "" }]);
    expect(visibleMessages([empty])).toEqual([]);
    expect(visibleMessages([empty], { e: "hi" })).toEqual([empty]);
  });

  it("tool-only messages group across hidden messages but not across a run's opening; a lone one stays a message", () => {
    const list = [
      m("u", "user", [text("go")]),
      m("t1", "assistant", [tool("a")]),
      m("r1", "tool", []),
      m("t2", "assistant", [text("  "), tool("b")]),
      m("t3", "assistant", [tool("c")]),
      m("mark", "user", [text("--- Manual run at 10:00")]),
      m("t4", "assistant", [tool("d")]),
      m("reply", "assistant", [text("done")]),
      m("t5", "assistant", [tool("e")]),
    ];
    const items = buildTranscriptItems(visibleMessages(list), true);
    expect(items.map(itemKey)).toEqual(["load-earlier", "message:u", "tool-group:t1-t2-t3", "message:t4", "message:reply", "message:t5"]);
    expect(items[2].kind === "tool-group" && items[2].toolUses.map((p) => (p as { tool_call_id: string }).tool_call_id)).toEqual(["a", "b", "c"]);
    // The run the marker opened starts with its own header.
    expect([1, 2, 3, 4, 5].map((i) => isContinuation(items, i))).toEqual([false, false, false, true, true]);
    expect(items[3].kind === "message" && items[3].opening).toBe("manual_automation");
  });

  it("a scheduled run's reply is known by the trigger stored with its opening, and heads its own row", () => {
    const opening = (id: string, trigger: string, words = "Check the build") => ({
      ...m(id, "user", [text(words)]),
      providerMetadata: { runTrigger: trigger, source: "codex-trigger" },
    });
    const list = [
      m("u", "user", [text("hello")]),
      m("a1", "assistant", [text("hi")]),
      opening("o1", "scheduled"),
      m("a2", "assistant", [text("All green.")]),
      opening("o2", "manual_automation"),
      m("t", "assistant", [tool("x")]),
      m("t2", "assistant", [tool("y")]),
      // The words alone decide only for messages stored without a trigger.
      { ...m("typed", "user", [text("--- New scheduled run at noon, said the user")]), providerMetadata: { source: "x" } },
      { ...m("told", "user", [text("--- New scheduled run at noon")]), providerMetadata: { runTrigger: "user_message" } },
    ];
    const items = buildTranscriptItems(visibleMessages(list), false);
    expect(items.map(itemKey)).toEqual(["message:u", "message:a1", "message:a2", "tool-group:t-t2", "message:told"]);
    expect(items.map((item) => (item.kind === "message" || item.kind === "tool-group" ? item.opening ?? null : null))).toEqual([
      null,
      null,
      "scheduled",
      "manual_automation",
      null,
    ]);
    expect([1, 2, 3].map((i) => isContinuation(items, i))).toEqual([false, false, false]);
    expect(forceScrollKey(visibleMessages(list.slice(0, 3)))).toBeNull();
  });

  it("hides run markers and empty user messages", () => {
    const list = [
      m("s", "user", [text("--- New scheduled run at 9:00")]),
      m("blank", "user", []),
      m("img", "user", [{ type: "image", id: "i", path: ".vexa/images/i.png", media_type: "image/png" }]),
    ];
    expect(buildTranscriptItems(visibleMessages(list), false).map(itemKey)).toEqual(["message:img"]);
  });

  it("a compaction summary (a system message) gets no row, and still ends a run of tool-only messages", () => {
    const list = [
      m("u", "user", [text("go")]),
      m("sum", "system", [text("Summary of the earlier conversation")]),
      m("t1", "assistant", [tool("a")]),
      m("sys", "system", [text("note")]),
      m("t2", "assistant", [tool("b")]),
    ];
    expect(buildTranscriptItems(visibleMessages(list), false).map(itemKey)).toEqual(["message:u", "message:t1", "message:t2"]);
  });

  it("segments merge neighbours and a tool call not known yet is running", () => {
    const msg = m("a", "assistant", [
      { type: "thinking", text: "hmm" },
      text("one "),
      text("two"),
      tool("x", "mcp__srv__lookup"),
      tool("y"),
      text("after"),
    ]);
    const segments = assistantSegments(msg, [{ id: "y", status: "completed", params: { path: "p" }, result: {} }], "more");
    expect(segments.map((s) => s.kind)).toEqual(["thinking", "text", "tools", "text", "text"]);
    expect(segments[1]).toEqual({ kind: "text", text: "one two", streaming: false });
    const tools = segments[2].kind === "tools" ? segments[2].uses : [];
    expect(tools.map((u) => [u.toolName, u.status])).toEqual([
      ["lookup", "running"],
      ["fs_read", "completed"],
    ]);
    expect(segments[4]).toEqual({ kind: "text", text: "more", streaming: true });
  });

  it("streamed thinking stands where the completed message shows it: before the text", () => {
    const streaming = { id: "m", sessionId: "s", role: "assistant", content: [], createdAt: 0 } as AssistantMessage;
    const shown = assistantSegments(streaming, [], "The answer", "Let me think");
    expect(shown).toEqual([
      { kind: "thinking", text: "Let me think" },
      { kind: "text", text: "The answer", streaming: true },
    ]);
    const completed = { ...streaming, content: [{ type: "thinking", text: "Let me think" }, text("The answer")] } as AssistantMessage;
    expect(assistantSegments(completed, []).map((seg) => seg.kind)).toEqual(shown.map((seg) => seg.kind));
    expect(visibleMessages([streaming], {}, { m: "Let me think" })).toHaveLength(1);
  });

  it("a new user message at the end forces the scroll", () => {
    expect(forceScrollKey([m("a", "assistant", [text("x")]), m("u", "user", [text("y")]), m("r", "tool", [])])).toBe("u");
    expect(forceScrollKey([m("u", "user", [text("y")]), m("a", "assistant", [text("x")])])).toBeNull();
  });

  it("thinking preview collapses whitespace and marks truncation", () => {
    expect(thinkingPreview("a \n\n b")).toEqual({ preview: "a b", truncated: true });
    expect(thinkingPreview("short")).toEqual({ preview: "short", truncated: false });
  });
});

describe("stopped replies", () => {
  const at = (id: string, role: string, content: ContentPart[], createdAt: number, extra: Partial<AssistantMessage> = {}): AssistantMessage => ({
    id,
    sessionId: "s",
    role,
    content,
    createdAt,
    ...extra,
  });
  const run = (id: string, status: string, startedAt: number, completedAt?: number): AssistantRun => ({ id, sessionId: "s", status, startedAt, completedAt });
  const rows = (messages: AssistantMessage[], runs: AssistantRun[]) =>
    buildTranscriptItems(visibleMessages(messages), false, stopMarks(messages, runs)).map((item) => {
      const key = itemKey(item);
      if (item.kind === "load-earlier") return key;
      const marks = [item.opening, item.kind !== "stopped" && item.stopped ? "stopped" : null].filter(Boolean);
      return marks.length ? `${key} (${marks.join(", ")})` : key;
    });

  it("a reply stopped mid-way is marked where it was cut, after its run's last shown message", () => {
    const messages = [
      at("u", "user", [text("write")], 10),
      at("a", "assistant", [text("First part")], 12),
      at("t", "assistant", [tool("c")], 13),
      at("empty", "assistant", [text("")], 15),
      at("u2", "user", [text("next")], 30),
      at("b", "assistant", [text("Done")], 32),
    ];
    expect(rows(messages, [run("r1", "cancelled", 11, 20), run("r2", "completed", 31, 40)])).toEqual([
      "message:u",
      "message:a",
      "message:t (stopped)",
      "message:u2",
      "message:b",
    ]);
  });

  it("a run stopped before its first word shows a stopped reply after what started it", () => {
    const messages = [
      at("u", "user", [text("write")], 10),
      at("placeholder", "assistant", [text("")], 12),
      // Sent while the run ran: the follow-up answers it.
      at("queued", "user", [text("and then")], 13),
      at("b", "assistant", [text("Then this")], 30),
    ];
    const runs = [run("r1", "cancelled", 11, 20), run("r2", "completed", 25, 40)];
    expect(rows(messages, runs)).toEqual(["message:u", "stopped:r1", "message:queued", "message:b"]);
    // Stopped while still queued: the same.
    expect(rows(messages.slice(0, 1), [run("r0", "cancelled", 11, 12)])).toEqual(["message:u", "stopped:r0"]);
  });

  it("a scheduled run stopped unanswered keeps its mark, and runs before the loaded messages are left out", () => {
    const messages = [
      at("o", "user", [text("Run the next scheduled pass")], 50, { providerMetadata: { runTrigger: "scheduled" } }),
      at("placeholder", "assistant", [text("")], 51),
    ];
    const items = buildTranscriptItems(visibleMessages(messages), false, stopMarks(messages, [run("old", "cancelled", 1, 5), run("s", "cancelled", 49, 60)]));
    expect(items).toEqual([{ kind: "stopped", runId: "s", createdAt: 60, opening: "scheduled" }]);
    expect(isContinuation(items, 0)).toBe(false);
  });
});

describe("workspace page rules", () => {
  it.each([
    ["provider request failed: HTTP 429 Too Many Requests: slow down", "rate_limited", true],
    ["You've hit your usage limit", "rate_limited", true],
    // Limit words without the kind (a run stored before kinds were) are a plain failure.
    ["You've hit your usage limit", undefined, false],
    ["provider request failed: HTTP 429 Too Many Requests: slow down", undefined, false],
    ["Quota exhausted", "other", false],
    ["The request could not complete because the conversation context is too large", "context_window_exceeded", false],
  ] as const)("a failed run %j of kind %j shows as a limit: %j", (error, errorKind, limit) => {
    const run = { id: "r", sessionId: "s", status: "failed", startedAt: 0, error, ...(errorKind ? { errorKind } : {}) } as const;
    expect(runErrorOf(run)).toEqual({ text: error, isLimit: limit });
  });

  it("a failed run without error text reads The run failed.", () => {
    expect(runErrorOf({ id: "r", sessionId: "s", status: "failed", startedAt: 0, error: "  " })).toEqual({ text: "The run failed.", isLimit: false });
    expect(runErrorOf({ id: "r", sessionId: "s", status: "completed", startedAt: 0 })).toBeNull();
  });

  it.each([
    [undefined, null],
    [-5, "Due now"],
    [59, "In 59s"],
    [3599, "In 59m"],
    [3600, "In 1h"],
    [90000, "In 1d"],
  ])("next run %s → %s", (s, t) => expect(nextRunText(s as number | undefined)).toBe(t));

  it.each([
    [{ scheduleEnabled: true, scheduleKind: { type: "interval", intervalMinutes: 30 } }, "Periodic · every 30m"],
    [{ scheduleEnabled: true, schedulePaused: true, scheduleKind: { type: "interval", intervalMinutes: 30 } }, "Paused · every 30m"],
    [{ scheduleEnabled: true, scheduleKind: { type: "interval", intervalMinutes: 0 } }, "Periodic"],
    [{ scheduleEnabled: false }, null],
  ])("schedule text %j", (snapshot, t) => expect(scheduleText({ workspaceId: "w", ...snapshot } as never)).toBe(t));

  it.each([
    [{ key: "c", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false }, false, false, true],
    [{ key: "C", ctrlKey: true, metaKey: false, altKey: false, shiftKey: true }, false, false, false],
    [{ key: "c", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false }, true, false, false],
    [{ key: "c", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false }, false, true, false],
  ])("Ctrl+C %j selection=%s terminal=%s", (e, sel, term, stops) => expect(isStopShortcut(e, sel, term)).toBe(stops));

  it("panel switching keeps only what the new panel shows", () => {
    const withPreview = { ...emptyPanelState, activePanel: "artifacts" as const, previewEntry: { kind: "memory" as const, entry: { path: "m", name: "m" } } };
    expect(choosePanel(withPreview, "memories").previewEntry).not.toBeNull();
    expect(choosePanel(withPreview, "tasks").previewEntry).toBeNull();
    expect(choosePanel(withPreview, null)).toEqual(emptyPanelState);
  });

  // body width, content width (inside the body's padding), drawer open, side panel open → inset
  it.each([
    [1032, 1000, false, false, 0], // nothing open
    [1032, 1000, true, false, 392], // 1280 × 800 with the rail: the full inset, the chat keeps 608 px
    [1672, 1640, true, false, 136], // 1920 × 1080: the centred column only moves as far as it must
    [1808, 1776, true, false, 0], // wide enough for chat and drawer side by side
    [552, 520, true, false, 100], // 800 × 600: the chat keeps its 420 px, the drawer covers the rest
    [400, 368, true, false, 0], // narrower than the chat's minimum: no inset at all
    [1672, 1640, true, true, 1112], // drawer and a 720 px preview: the whole inset for both, 528 px of chat left
    [1400, 1368, true, true, 948], // drawer and a 588 px preview would leave 380 px: the chat keeps 420
    [2400, 2368, true, true, 848], // a wide window: the centred column only moves as far as it must
  ])("chat inset for a body of %s px (content %s), drawer %s, side panel %s → %s", (body, content, drawer, panel, inset) =>
    expect(effectiveChatInset(body, content, drawer, panel)).toBe(inset),
  );

  // A side panel and the chat share the body so that neither lies over the other: the
  // chat's right edge (the composer's too, as wide as the column) stays left of the panel's
  // left edge (body − 368 − panel) or, when the panel covers the chat, of the drawer's.
  it.each([
    [1032, 1000, false, "cover", 392, 664], // 1280 × 800 with the rail: no room for 420 px of chat beside a 360 px preview
    [1400, 1368, false, "split", 948, 588],
    [1672, 1640, false, "split", 1112, 720],
    [2400, 2368, false, "split", 848, 720], // the centred 1024 px column is clear of the panel
    [960, 928, false, "cover", 392, 592], // no room for both: the panel takes the width left of the drawer
    [1672, 1640, true, "cover", 136, 1304], // maximised
    [552, 520, false, "full", 0, 552], // 800 × 600: the panel covers the drawer too
  ])("side panel in a body of %s px (content %s), maximised %s → %s", (body, content, maximized, mode, inset, panel) => {
    const layout = workspaceLayout(body, content, true, true, maximized);
    expect(layout).toEqual({ mode, inset, panelWidth: panel });
    if (mode === "full") return;
    const chat = Math.min(content - inset, 1024);
    const chatRight = (body - content) / 2 + (content - inset + chat) / 2;
    expect(chatRight).toBeLessThanOrEqual(body - 368 - (mode === "split" ? panel : 0));
    if (mode === "split") expect([chat >= 420, panel >= 360]).toEqual([true, true]);
  });

  it("a finished run names each attached server it could not reach", () => {
    const server = (id: string, connectionError?: string, enabled = true) =>
      ({ id, name: id.toUpperCase(), enabled, transport: { type: "stdio", command: "x" }, connectionError }) as McpServerStatus;
    const servers = [server("a", "Failed to spawn"), server("b"), server("c", "gone"), server("d", "off", false), server("e", "not attached")];
    const run = (status: string) => ({ id: "r", sessionId: "s", status, startedAt: 1 }) as never;
    expect(mcpFailureNotices(run("completed"), servers, ["a", "b", "c", "d"], ["c"])).toEqual([
      "MCP server “A” is unavailable, so the last run went without its tools: Failed to spawn",
    ]);
    expect(mcpFailureNotices(run("running"), servers, ["a"], [])).toEqual([]);
    expect(mcpFailureNotices(null, servers, ["a"], [])).toEqual([]);
  });

  // snapshot runs (polled), session runs (from the run events), ids the events report active → Stop's runs
  const r = (id: string, status: string) => ({ id, sessionId: "s", status, startedAt: 1 });
  it.each([
    ["the run_started event shows Stop before any poll", [], [r("a", "running")], [], ["a"]],
    ["a run of another session started by events", [], [], ["b"], ["b"]],
    ["the ending event hides Stop though the poll still says running", [r("a", "running")], [r("a", "completed")], [], []],
    ["a poll that saw the end outranks an older running event", [r("a", "cancelled")], [r("a", "running")], ["a"], []],
    ["a run only the poll knows of", [r("c", "waiting_for_tool")], [], [], ["c"]],
    ["queued counts as active; each run once, events first", [r("c", "queued"), r("a", "running")], [r("a", "running")], ["a"], ["a", "c"]],
    ["nothing active", [r("a", "failed")], [], [], []],
  ])("%s", (_why, polled, live, ids, expected) =>
    expect(activeRunsOf(polled as never, live as never, ids as string[])).toEqual(expected),
  );

  it("a link to an unknown path previews a made-up entry", () => {
    expect(entryForPath(null, "docs/a.md")).toEqual({
      kind: "artifact",
      entry: { path: "docs/a.md", relativePath: "docs/a.md", name: "a.md", viewer: "", size: null, updatedAt: null, preview: null },
    });
  });
});

describe("tool calls of runs that reuse an id", () => {
  const at = (id: string, createdAt: number, ...content: ContentPart[]): AssistantMessage => ({ id, sessionId: "s", role: "assistant", content, createdAt });
  const row = (runId: string, id: string, startedAt: number, path: string): AssistantToolCall => ({ id, runId, status: "completed", params: { path }, startedAt });
  // Run 1 (message at 100) wrote w.txt with call_0; run 2 (message at 200) listed "." with call_0.
  const run1 = row("r1", "call_0", 110, "w.txt");
  const run2 = row("r2", "call_0", 210, ".");
  const first = at("m1", 100, tool("call_0", "fs_write"));
  const second = at("m2", 200, tool("call_0", "fs_list"));
  const later = at("m3", 300, tool("call_1"));

  it.each([
    ["both runs loaded", [first, second], [run2, run1], { m1: ["r1"], m2: ["r2"] }],
    ["only the newer run's message loaded", [second], [run1, run2], { m2: ["r2"] }],
    ["the newer call not started yet", [first, second], [run1], { m1: ["r1"] }],
    ["the older run ended before its call started", [first, second], [run2], { m2: ["r2"] }],
    ["a lone call keeps its message whatever the clocks", [later], [row("r3", "call_1", 5, "x")], { m3: ["r3"] }],
  ] as const)("%s", (_name, messages, calls, want) => {
    const bound = toolCallsByMessage([...messages], [...calls]);
    expect(Object.fromEntries([...bound].map(([id, list]) => [id, list.map((c) => c.runId)]))).toEqual(want);
  });

  it("each card shows its own run's input", () => {
    const bound = toolCallsByMessage([first, second], [run1, run2]);
    const card = (m: AssistantMessage) => assistantSegments(m, bound.get(m.id) ?? []).flatMap((seg) => (seg.kind === "tools" ? seg.uses : []));
    expect(card(second).map((u) => u.params)).toEqual([{ path: "." }]);
    expect(card(first).map((u) => u.params)).toEqual([{ path: "w.txt" }]);
  });
});
