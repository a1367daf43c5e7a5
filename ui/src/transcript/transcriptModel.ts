// Pure rules of the transcript: visible and hidden messages, row grouping, segments and scroll keys.
import type { AssistantMessage, AssistantRun, AssistantToolCall, ContentPart, JsonValue, ToolUsePart } from "../bridge/types";
import { messageText } from "../shared/messageText";
import { runNoticeWords } from "./runWords";
import { shortToolName } from "./toolCalls";

export interface ToolUse {
  toolCallId: string;
  toolName: string;
  arguments: JsonValue;
  status: string;
  params: JsonValue | undefined;
  result: JsonValue | undefined;
  error: string | null | undefined;
}

/** How a run was started when it was not by a message of the user: its opening message says. */
export type RunOpening = "scheduled" | "manual_automation";

/**
 * Marks of an agent row: `opening`, the first row of a run a schedule or Run now started
 * (it gets its own header, never continues the row before); `stopped`, the last row of a
 * run the user stopped (it says so where it was cut).
 */
interface RowMarks {
  opening?: RunOpening;
  stopped?: boolean;
}

export type TranscriptItem =
  | { kind: "load-earlier" }
  | ({ kind: "tool-group"; id: string; createdAt: number; messages: AssistantMessage[]; toolUses: ToolUsePart[] } & RowMarks)
  | ({ kind: "message"; message: AssistantMessage } & RowMarks)
  /** A run stopped before its first word: a reply that says so, where the reply would be. */
  | { kind: "stopped"; runId: string; createdAt: number; opening?: RunOpening };

export type AssistantSegment =
  | { kind: "text"; text: string; streaming: boolean }
  | { kind: "thinking"; text: string }
  | { kind: "tools"; uses: ToolUse[] };

const RUN_MARKERS = ["--- New scheduled run at", "--- Manual run at"];

const parts = (m: AssistantMessage): ContentPart[] => (Array.isArray(m.content) ? m.content : []);

export { messageText };

/**
 * The trigger of a run whose opening message this is, from the trigger stored with it;
 * messages stored before openings carried one are known by their first words.
 */
export function runOpeningOf(message: AssistantMessage): RunOpening | null {
  if (message.role !== "user") return null;
  const meta = message.providerMetadata;
  if (meta && typeof meta === "object" && !Array.isArray(meta) && "runTrigger" in meta) {
    const trigger = meta.runTrigger;
    return trigger === "scheduled" || trigger === "manual_automation" ? trigger : null;
  }
  const text = messageText(message);
  if (text.startsWith(RUN_MARKERS[0])) return "scheduled";
  if (text.startsWith(RUN_MARKERS[1])) return "manual_automation";
  return null;
}

function hasSomethingToShow(message: AssistantMessage): boolean {
  return parts(message).some((p) =>
    p.type === "text" || p.type === "thinking" ? !!(p as { text?: string }).text : true,
  );
}

export function visibleMessages(
  messages: AssistantMessage[],
  streamingText: Record<string, string> = {},
  streamingThinking: Record<string, string> = {},
): AssistantMessage[] {
  return messages.filter(
    (m) => m.role !== "assistant" || hasSomethingToShow(m) || !!streamingText[m.id] || !!streamingThinking[m.id],
  );
}

export function isHiddenMessage(message: AssistantMessage): boolean {
  if (message.role === "tool") return true;
  if (message.role !== "user") return false;
  if (runOpeningOf(message)) return true;
  return !messageText(message) && !parts(message).some((p) => p.type === "image");
}

export function isToolOnly(message: AssistantMessage): boolean {
  return (
    message.role === "assistant" &&
    messageText(message).trim() === "" &&
    parts(message).some((p) => p.type === "tool_use")
  );
}

/** Where the runs the user stopped ended: the message each was cut at, or when it ended unanswered. */
export interface StopMarks {
  cut: Set<string>;
  /** `after`: the row goes after the messages created until then (the run's start, or its opening). */
  unanswered: { runId: string; after: number; stoppedAt: number }[];
}

const NO_STOPS: StopMarks = { cut: new Set(), unanswered: [] };

/**
 * A stored message names no run, so a stopped run's messages are those created while it
 * ran: its last agent message with something to show was cut there, and one with none was
 * stopped before its first word. Runs that ended before the loaded messages are left out.
 */
export function stopMarks(messages: AssistantMessage[], runs: AssistantRun[] | undefined): StopMarks {
  if (!runs?.length || !messages.length) return NO_STOPS;
  const from = messages[0].createdAt;
  const stopped = runs
    .filter((r) => r.status === "cancelled" && typeof r.completedAt === "number" && r.completedAt >= from)
    .sort((a, b) => a.startedAt - b.startedAt);
  if (!stopped.length) return NO_STOPS;
  const out: StopMarks = { cut: new Set(), unanswered: [] };
  let i = 0;
  for (const run of stopped) {
    const until = run.completedAt as number;
    while (i < messages.length && messages[i].createdAt < run.startedAt) i++;
    let last: AssistantMessage | null = null;
    let after = run.startedAt;
    for (let j = i; j < messages.length && messages[j].createdAt <= until; j++) {
      const m = messages[j];
      if (m.role === "assistant" && hasSomethingToShow(m)) last = m;
      else if (after === run.startedAt && runOpeningOf(m)) after = m.createdAt;
    }
    if (last) out.cut.add(last.id);
    else out.unanswered.push({ runId: run.id, after, stoppedAt: until });
  }
  out.unanswered.sort((a, b) => a.after - b.after);
  return out;
}

/** The lines of runs that ended with notices to tell, on the replies they belong to. */
export interface NoticeMarks {
  /** By message: the last agent message with something to show of each such run. */
  byMessage: Map<string, string[]>;
  /** The lines of the session's newest run when it has no such message: told below the messages. */
  lastUnplaced: string[];
}

const NO_NOTICES: NoticeMarks = { byMessage: new Map(), lastUnplaced: [] };

/**
 * Where each finished run's notices are told: on its reply, found as a stopped run's is (the
 * messages created while it ran), so they show there live and after a reload alike. Runs
 * that ended before the loaded messages are left out.
 */
export function noticeMarks(messages: AssistantMessage[], runs: AssistantRun[] | undefined): NoticeMarks {
  if (!runs?.length) return NO_NOTICES;
  const from = messages.length ? messages[0].createdAt : -Infinity;
  const told = runs
    .filter((r) => r.notices?.length && typeof r.completedAt === "number" && r.completedAt >= from)
    .map((run) => ({ run, lines: runNoticeWords(run.notices) }))
    .filter((t) => t.lines.length)
    .sort((a, b) => a.run.startedAt - b.run.startedAt);
  if (!told.length) return NO_NOTICES;
  const newest = runs.reduce((a, b) => (b.startedAt > a.startedAt ? b : a));
  const out: NoticeMarks = { byMessage: new Map(), lastUnplaced: [] };
  let i = 0;
  for (const { run, lines } of told) {
    while (i < messages.length && messages[i].createdAt < run.startedAt) i++;
    let last: AssistantMessage | null = null;
    for (let j = i; j < messages.length && messages[j].createdAt <= (run.completedAt as number); j++)
      if (messages[j].role === "assistant" && hasSomethingToShow(messages[j])) last = messages[j];
    if (last) out.byMessage.set(last.id, [...(out.byMessage.get(last.id) ?? []), ...lines]);
    else if (run === newest) out.lastUnplaced = lines;
  }
  return out;
}

export function buildTranscriptItems(visible: AssistantMessage[], withLoadEarlier: boolean, stops: StopMarks = NO_STOPS): TranscriptItem[] {
  const items: TranscriptItem[] = [];
  if (withLoadEarlier) items.push({ kind: "load-earlier" });
  // The opening of a run started without a message of the user marks the run's first row.
  let opening: RunOpening | undefined;
  let s = 0;
  const unanswered = stops.unanswered;
  const pushStopsBefore = (at: number) => {
    while (s < unanswered.length && unanswered[s].after < at) {
      items.push({ kind: "stopped", runId: unanswered[s].runId, createdAt: unanswered[s].stoppedAt, opening });
      opening = undefined;
      s++;
    }
  };
  const marks = (): RowMarks => {
    const m: RowMarks = opening ? { opening } : {};
    opening = undefined;
    return m;
  };
  let i = 0;
  while (i < visible.length) {
    const message = visible[i];
    pushStopsBefore(message.createdAt);
    const started = runOpeningOf(message);
    if (started) {
      opening = started;
      i += 1;
      continue;
    }
    // Hidden messages, and messages of roles that draw nothing (a compaction summary is a
    // system message), get no row: an empty row would still take its estimated height.
    if (isHiddenMessage(message) || (message.role !== "user" && message.role !== "assistant")) {
      i += 1;
      continue;
    }
    if (message.role === "user") {
      opening = undefined;
      items.push({ kind: "message", message });
      i += 1;
      continue;
    }
    const cut = stops.cut.has(message.id);
    if (isToolOnly(message) && !cut) {
      const group: AssistantMessage[] = [message];
      const nextStop = s < unanswered.length ? unanswered[s].after : Infinity;
      let j = i + 1;
      while (j < visible.length) {
        const next = visible[j];
        // A run's opening or the end of a run stopped unanswered ends the group.
        if (runOpeningOf(next) || next.createdAt > nextStop) break;
        if (isHiddenMessage(next)) {
          j += 1;
          continue;
        }
        if (!isToolOnly(next)) break;
        group.push(next);
        j += 1;
        if (stops.cut.has(next.id)) break;
      }
      const groupMarks = marks();
      if (stops.cut.has(group[group.length - 1].id)) groupMarks.stopped = true;
      if (group.length >= 2) {
        items.push({
          kind: "tool-group",
          id: group.map((m) => m.id).join("-"),
          createdAt: group[0].createdAt,
          messages: group,
          toolUses: group.flatMap((m) => parts(m).filter((p): p is ToolUsePart => p.type === "tool_use")),
          ...groupMarks,
        });
      } else {
        items.push({ kind: "message", message, ...groupMarks });
      }
      i = j;
      continue;
    }
    items.push({ kind: "message", message, ...marks(), ...(cut ? { stopped: true } : {}) });
    i += 1;
  }
  pushStopsBefore(Infinity);
  return items;
}

export function itemKey(item: TranscriptItem): string {
  if (item.kind === "load-earlier") return "load-earlier";
  if (item.kind === "tool-group") return `tool-group:${item.id}`;
  if (item.kind === "stopped") return `stopped:${item.runId}`;
  return `message:${item.message.id}`;
}

const isAgentRow = (item: TranscriptItem | undefined) =>
  !!item &&
  (item.kind === "tool-group" || item.kind === "stopped" || (item.kind === "message" && item.message.role === "assistant"));

/** A row drawn without its header, as part of the reply above it; a run's first row never is. */
export function isContinuation(items: TranscriptItem[], index: number): boolean {
  const item = items[index];
  if (!item || item.kind === "load-earlier" || item.opening) return false;
  return isAgentRow(item) && isAgentRow(items[index - 1]);
}

/** The words of a run's mark in its first row's header. */
export function openingLabel(opening: RunOpening): string {
  return opening === "scheduled" ? "Scheduled run" : "Manual run";
}

/**
 * The tool calls of each message, at most one per tool_use id. Models reuse ids such as
 * call_0 from run to run and a stored message names no run, so a message's call of an id
 * is the first of that id started at or after the message was created and before the next
 * message that uses the id again: a run creates its message before it starts its calls,
 * and the runs of a session follow one another.
 */
export function toolCallsByMessage(messages: AssistantMessage[], toolCalls: AssistantToolCall[]): Map<string, AssistantToolCall[]> {
  const out = new Map<string, AssistantToolCall[]>();
  if (!toolCalls.length) return out;
  const rows = new Map<string, AssistantToolCall[]>();
  for (const call of toolCalls) {
    const list = rows.get(call.id);
    if (list) list.push(call);
    else rows.set(call.id, [call]);
  }
  const uses = new Map<string, AssistantMessage[]>();
  for (const message of messages) {
    for (const part of parts(message)) {
      if (part.type !== "tool_use" || !rows.has(part.tool_call_id)) continue;
      const list = uses.get(part.tool_call_id);
      if (!list) uses.set(part.tool_call_id, [message]);
      else if (list[list.length - 1] !== message) list.push(message);
    }
  }
  const bind = (message: AssistantMessage, call: AssistantToolCall) => {
    const list = out.get(message.id);
    if (list) list.push(call);
    else out.set(message.id, [call]);
  };
  for (const [id, users] of uses) {
    const candidates = rows.get(id)!;
    if (candidates.length === 1 && users.length === 1) {
      bind(users[0], candidates[0]);
      continue;
    }
    const started = candidates.filter((c) => typeof c.startedAt === "number").sort((a, b) => a.startedAt! - b.startedAt!);
    users.forEach((message, k) => {
      const from = message.createdAt;
      const until = k + 1 < users.length ? users[k + 1].createdAt : Infinity;
      const call = started.find((c) => c.startedAt! >= from && c.startedAt! < until);
      if (call) bind(message, call);
    });
  }
  return out;
}

export function toToolUse(part: ToolUsePart, toolCalls: AssistantToolCall[]): ToolUse {
  const call = toolCalls.find((c) => c.id === part.tool_call_id);
  return {
    toolCallId: part.tool_call_id,
    toolName: shortToolName(part.tool_name ?? ""),
    arguments: part.arguments,
    status: call ? call.status : "running",
    params: call?.params,
    result: call?.result,
    error: call?.error,
  };
}

export function assistantSegments(
  message: AssistantMessage,
  toolCalls: AssistantToolCall[],
  streamed?: string,
  streamedThinking?: string,
): AssistantSegment[] {
  const segments: AssistantSegment[] = [];
  for (const part of parts(message)) {
    const last = segments[segments.length - 1];
    if (part.type === "text" && part.text) {
      if (last && last.kind === "text") last.text += part.text;
      else segments.push({ kind: "text", text: part.text, streaming: false });
    } else if (part.type === "thinking" && part.text) {
      if (last && last.kind === "thinking") last.text += part.text;
      else segments.push({ kind: "thinking", text: part.text });
    } else if (part.type === "tool_use") {
      const use = toToolUse(part, toolCalls);
      if (last && last.kind === "tools") last.uses.push(use);
      else segments.push({ kind: "tools", uses: [use] });
    }
  }
  // Streamed thinking shows where the completed message will show it, before its text, so
  // the text does not move down when the message completes.
  if (streamedThinking) {
    const last = segments[segments.length - 1];
    if (last && last.kind === "thinking") last.text += streamedThinking;
    else segments.push({ kind: "thinking", text: streamedThinking });
  }
  if (streamed !== undefined && streamed !== "") segments.push({ kind: "text", text: streamed, streaming: true });
  return segments;
}

/** Id of the last shown message when it is a user message: a new one makes the list stick to the bottom. */
export function forceScrollKey(visible: AssistantMessage[]): string | null {
  for (let i = visible.length - 1; i >= 0; i--) {
    if (isHiddenMessage(visible[i])) continue;
    return visible[i].role === "user" ? visible[i].id : null;
  }
  return null;
}

export function thinkingPreview(text: string): { preview: string; truncated: boolean } {
  const collapsed = text.slice(0, 120).replace(/\s+/g, " ").trim();
  return { preview: collapsed, truncated: collapsed.length < text.length };
}
