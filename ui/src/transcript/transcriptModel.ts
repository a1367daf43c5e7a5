// Pure rules of the transcript: visible and hidden messages, row grouping, segments and scroll keys.
import type { AssistantMessage, AssistantToolCall, ContentPart, JsonValue, ToolUsePart } from "../bridge/types";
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

export type TranscriptItem =
  | { kind: "load-earlier" }
  | { kind: "tool-group"; id: string; createdAt: number; messages: AssistantMessage[]; toolUses: ToolUsePart[] }
  | { kind: "message"; message: AssistantMessage };

export type AssistantSegment =
  | { kind: "text"; text: string; streaming: boolean }
  | { kind: "thinking"; text: string }
  | { kind: "tools"; uses: ToolUse[] };

const RUN_MARKERS = ["--- New scheduled run at", "--- Manual run at"];

const parts = (m: AssistantMessage): ContentPart[] => (Array.isArray(m.content) ? m.content : []);

export function messageText(message: AssistantMessage): string {
  return parts(message)
    .filter((p) => p.type === "text")
    .map((p) => (p as { text?: string }).text ?? "")
    .join("");
}

export function hasRunMarker(text: string): boolean {
  return RUN_MARKERS.some((marker) => text.startsWith(marker));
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
  const text = messageText(message);
  if (hasRunMarker(text)) return true;
  return !text && !parts(message).some((p) => p.type === "image");
}

export function isToolOnly(message: AssistantMessage): boolean {
  return (
    message.role === "assistant" &&
    messageText(message).trim() === "" &&
    parts(message).some((p) => p.type === "tool_use")
  );
}

export function buildTranscriptItems(visible: AssistantMessage[], withLoadEarlier: boolean): TranscriptItem[] {
  const items: TranscriptItem[] = [];
  if (withLoadEarlier) items.push({ kind: "load-earlier" });
  let i = 0;
  while (i < visible.length) {
    const message = visible[i];
    // Hidden messages, and messages of roles that draw nothing (a compaction summary is a
    // system message), get no row: an empty row would still take its estimated height.
    if (isHiddenMessage(message) || (message.role !== "user" && message.role !== "assistant")) {
      i += 1;
      continue;
    }
    if (isToolOnly(message)) {
      const group: AssistantMessage[] = [message];
      let j = i + 1;
      while (j < visible.length) {
        const next = visible[j];
        if (isHiddenMessage(next)) {
          j += 1;
          continue;
        }
        if (!isToolOnly(next)) break;
        group.push(next);
        j += 1;
      }
      if (group.length >= 2) {
        items.push({
          kind: "tool-group",
          id: group.map((m) => m.id).join("-"),
          createdAt: group[0].createdAt,
          messages: group,
          toolUses: group.flatMap((m) => parts(m).filter((p): p is ToolUsePart => p.type === "tool_use")),
        });
      } else {
        items.push({ kind: "message", message });
      }
      i = j;
      continue;
    }
    items.push({ kind: "message", message });
    i += 1;
  }
  return items;
}

export function itemKey(item: TranscriptItem): string {
  if (item.kind === "load-earlier") return "load-earlier";
  if (item.kind === "tool-group") return `tool-group:${item.id}`;
  return `message:${item.message.id}`;
}

const isAgentRow = (item: TranscriptItem | undefined) =>
  !!item && (item.kind === "tool-group" || (item.kind === "message" && item.message.role === "assistant"));

export function isContinuation(items: TranscriptItem[], index: number): boolean {
  return isAgentRow(items[index]) && isAgentRow(items[index - 1]);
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

const LIMIT_WORDS = ["usage limit", "session limit", "rate limit", "rate_limit", "quota"];

export function isLimitError(text: string): boolean {
  const lower = text.toLowerCase();
  return LIMIT_WORDS.some((w) => lower.includes(w)) || (lower.includes("you've hit your") && lower.includes("limit"));
}
