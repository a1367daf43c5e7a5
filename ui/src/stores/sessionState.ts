// Pure operations of the client session store; each returns a new state or the same one when nothing changes.
import type {
  AskUserOption,
  AssistantMessage,
  AssistantMessageCursor,
  AssistantRun,
  AssistantSession,
  AssistantToolCall,
} from "../bridge/types";
import { messageText } from "../shared/messageText";

export interface PendingAskUser {
  pendingId: string;
  question: string;
  options: AskUserOption[] | null;
  multiSelect: boolean;
  extraContext: string | null;
}

export interface SessionState {
  session: AssistantSession;
  messages: AssistantMessage[];
  runs: AssistantRun[];
  toolCalls: AssistantToolCall[];
  isStreaming: boolean;
  runStartedAt: number | null;
  pendingAskUser: PendingAskUser | null;
  queuedMessageIds: string[];
  olderMessageCursor: AssistantMessageCursor | null;
  hasOlderMessages: boolean;
  isLoadingOlderMessages: boolean;
  totalMessageCount: number | null;
}

export interface StoreState {
  sessions: Record<string, SessionState>;
  streamingText: Record<string, Record<string, string>>;
  /** Like streamingText, for the thinking streamed into a message before its text. */
  streamingThinking: Record<string, Record<string, string>>;
  /**
   * Where each streamed text begins in its message's text (its text parts one after
   * another; for thinking, its thinking parts), as the deltas' offsets count: the loaded
   * content and the streamed text join there without a hole or a repeat.
   */
  streamingFrom: Record<string, Record<string, StreamedFrom>>;
  deliveredQueuedMessageIds: Record<string, string[]>;
  activeSessionByTab: Record<string, string>;
  recoverablePrompts: Record<string, string>;
}

export interface StreamedFrom {
  text?: number;
  thinking?: number;
}

export const emptyStore: StoreState = {
  sessions: {},
  streamingText: {},
  streamingThinking: {},
  streamingFrom: {},
  deliveredQueuedMessageIds: {},
  activeSessionByTab: {},
  recoverablePrompts: {},
};

export const FINISHED_RUN_STATUSES = ["completed", "completed_with_warnings", "failed", "cancelled"];
export const ACTIVE_RUN_STATUSES = ["queued", "running", "waiting_for_tool"];
export const isFinishedStatus = (status: string) => FINISHED_RUN_STATUSES.includes(status);
export const isActiveStatus = (status: string) => ACTIVE_RUN_STATUSES.includes(status);

const DELIVERED_KEEP = 200;

export function emptySessionState(session: AssistantSession): SessionState {
  return {
    session,
    messages: [],
    runs: [],
    toolCalls: [],
    isStreaming: false,
    runStartedAt: null,
    pendingAskUser: null,
    queuedMessageIds: [],
    olderMessageCursor: null,
    hasOlderMessages: false,
    isLoadingOlderMessages: false,
    totalMessageCount: null,
  };
}

function patchSession(state: StoreState, sessionId: string, change: (s: SessionState) => SessionState | null): StoreState {
  const current = state.sessions[sessionId];
  if (!current) return state;
  const next = change(current);
  if (!next || next === current) return state;
  return { ...state, sessions: { ...state.sessions, [sessionId]: next } };
}

type BySession<T> = Record<string, Record<string, T>>;

function dropFrom<T>(all: BySession<T>, sessionId: string, messageId?: string): BySession<T> {
  const texts = all[sessionId];
  if (!texts) return all;
  if (messageId === undefined) {
    const { [sessionId]: _gone, ...rest } = all;
    return rest;
  }
  if (!(messageId in texts)) return all;
  const { [messageId]: _dropped, ...others } = texts;
  return { ...all, [sessionId]: others };
}

function dropStreamed(state: StoreState, sessionId: string, messageId?: string): StoreState {
  const streamingText = dropFrom(state.streamingText, sessionId, messageId);
  const streamingThinking = dropFrom(state.streamingThinking, sessionId, messageId);
  const streamingFrom = dropFrom(state.streamingFrom, sessionId, messageId);
  const same = streamingText === state.streamingText && streamingThinking === state.streamingThinking;
  if (same && streamingFrom === state.streamingFrom) return state;
  return { ...state, streamingText, streamingThinking, streamingFrom };
}

function appendTo(all: BySession<string>, sessionId: string, messageId: string, text: string): BySession<string> {
  const texts = all[sessionId] ?? {};
  return { ...all, [sessionId]: { ...texts, [messageId]: (texts[messageId] ?? "") + text } };
}

type StreamKind = "text" | "thinking";
const streamedOf = (kind: StreamKind): "streamingText" | "streamingThinking" =>
  kind === "text" ? "streamingText" : "streamingThinking";

/** The length of a message's text (or thinking) parts, one after another. */
function contentLength(message: AssistantMessage | undefined, kind: StreamKind): number {
  if (!message || !Array.isArray(message.content)) return 0;
  let n = 0;
  for (const part of message.content) if (part.type === kind) n += ((part as { text?: string }).text ?? "").length;
  return n;
}

function loadedMessage(state: StoreState, sessionId: string, messageId: string): AssistantMessage | undefined {
  const messages = state.sessions[sessionId]?.messages ?? [];
  // A streaming message is among the newest.
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].id === messageId) return messages[i];
  return undefined;
}

function withStreamed(state: StoreState, kind: StreamKind, sessionId: string, messageId: string, text: string, from: number): StoreState {
  const key = streamedOf(kind);
  const texts = { ...state[key][sessionId], [messageId]: text };
  const starts = { ...state.streamingFrom[sessionId] };
  starts[messageId] = { ...starts[messageId], [kind]: from };
  return { ...state, [key]: { ...state[key], [sessionId]: texts }, streamingFrom: { ...state.streamingFrom, [sessionId]: starts } };
}

/**
 * A delta that says where it starts: what the page holds already (the loaded content, then
 * the streamed text) is not added twice, and past a hole (deltas that never came) the
 * streamed text starts again at the delta, for the next read of the message to fill.
 */
function appendAt(state: StoreState, kind: StreamKind, sessionId: string, messageId: string, text: string, offset: number): StoreState {
  const current = state[streamedOf(kind)][sessionId]?.[messageId];
  const known = state.streamingFrom[sessionId]?.[messageId]?.[kind];
  const started = current !== undefined && known !== undefined;
  // The first delta with an offset starts where the loaded content ends.
  const from = started ? known : contentLength(loadedMessage(state, sessionId, messageId), kind);
  const held = started ? current : "";
  const end = from + held.length;
  if (offset > end) return withStreamed(state, kind, sessionId, messageId, text, offset);
  if (offset + text.length <= end) return started ? state : withStreamed(state, kind, sessionId, messageId, held, from);
  return withStreamed(state, kind, sessionId, messageId, held + text.slice(end - offset), from);
}

/** After a message was loaded anew: its streamed text keeps only what the content lacks. */
function trimStreamed(state: StoreState, sessionId: string, message: AssistantMessage): StoreState {
  let next = state;
  for (const kind of ["text", "thinking"] as const) {
    const from = state.streamingFrom[sessionId]?.[message.id]?.[kind];
    const current = state[streamedOf(kind)][sessionId]?.[message.id];
    if (from === undefined || current === undefined) continue;
    const loaded = contentLength(message, kind);
    if (loaded <= from) continue;
    next = withStreamed(next, kind, sessionId, message.id, current.slice(loaded - from), loaded);
  }
  return next;
}

export function setActiveSessionForTab(state: StoreState, tabId: string, sessionId: string): StoreState {
  if (state.activeSessionByTab[tabId] === sessionId) return state;
  return { ...state, activeSessionByTab: { ...state.activeSessionByTab, [tabId]: sessionId } };
}

export function initSession(state: StoreState, session: AssistantSession): StoreState {
  if (state.sessions[session.id]) return state;
  return { ...state, sessions: { ...state.sessions, [session.id]: emptySessionState(session) } };
}

export function addMessage(state: StoreState, sessionId: string, message: AssistantMessage): StoreState {
  return patchSession(state, sessionId, (s) => {
    if (s.messages.some((m) => m.id === message.id)) return null;
    return {
      ...s,
      messages: [...s.messages, message],
      totalMessageCount: s.totalMessageCount === null ? null : s.totalMessageCount + 1,
    };
  });
}

function userText(message: AssistantMessage): string {
  return messageText(message).trim();
}

export function removeMessage(state: StoreState, sessionId: string, messageId: string): StoreState {
  const s = state.sessions[sessionId];
  if (!s) return state;
  let next = state;
  const message = s.messages.find((m) => m.id === messageId);
  if (message && message.role === "user") {
    const text = userText(message);
    // A prompt not yet taken back by the composer is kept ahead of the new one.
    const pending = next.recoverablePrompts[sessionId];
    const kept = pending ? `${pending}\n\n${text}` : text;
    if (text) next = { ...next, recoverablePrompts: { ...next.recoverablePrompts, [sessionId]: kept } };
  }
  const messages = s.messages.filter((m) => m.id !== messageId);
  const removed = messages.length !== s.messages.length;
  const total =
    removed && s.totalMessageCount !== null ? Math.max(0, s.totalMessageCount - 1) : s.totalMessageCount;
  next = patchSession(next, sessionId, (cur) => ({
    ...cur,
    messages,
    totalMessageCount: total,
    queuedMessageIds: cur.queuedMessageIds.filter((id) => id !== messageId),
  }));
  return dropStreamed(next, sessionId, messageId);
}

export function clearRecoverablePrompt(state: StoreState, sessionId: string): StoreState {
  if (!(sessionId in state.recoverablePrompts)) return state;
  const { [sessionId]: _gone, ...rest } = state.recoverablePrompts;
  return { ...state, recoverablePrompts: rest };
}

export function markMessageQueued(state: StoreState, sessionId: string, messageId: string): StoreState {
  const delivered = state.deliveredQueuedMessageIds[sessionId] ?? [];
  if (delivered.includes(messageId)) return state;
  return patchSession(state, sessionId, (s) =>
    s.queuedMessageIds.includes(messageId) ? null : { ...s, queuedMessageIds: [...s.queuedMessageIds, messageId] },
  );
}

export function markQueuedMessagesDelivered(state: StoreState, sessionId: string, ids: string[]): StoreState {
  if (!ids.length) return state;
  const delivered = [...(state.deliveredQueuedMessageIds[sessionId] ?? [])];
  for (const id of ids) if (!delivered.includes(id)) delivered.push(id);
  const keep = Math.max(DELIVERED_KEEP, ids.length);
  const bounded = delivered.length > keep ? delivered.slice(delivered.length - keep) : delivered;
  const next = { ...state, deliveredQueuedMessageIds: { ...state.deliveredQueuedMessageIds, [sessionId]: bounded } };
  return patchSession(next, sessionId, (s) => ({
    ...s,
    queuedMessageIds: s.queuedMessageIds.filter((id) => !ids.includes(id)),
  }));
}

export function prependMessagePage(
  state: StoreState,
  sessionId: string,
  messages: AssistantMessage[],
  toolCalls: AssistantToolCall[],
  cursor: AssistantMessageCursor | null | undefined,
  hasMore: boolean,
  totalCount?: number,
): StoreState {
  return patchSession(state, sessionId, (s) => {
    const known = new Set(s.messages.map((m) => m.id));
    const knownCalls = new Set(s.toolCalls.map(toolCallKey));
    return {
      ...s,
      messages: [...messages.filter((m) => !known.has(m.id)), ...s.messages],
      toolCalls: [...s.toolCalls, ...toolCalls.filter((c) => !knownCalls.has(toolCallKey(c)))],
      olderMessageCursor: cursor ?? null,
      hasOlderMessages: hasMore,
      isLoadingOlderMessages: false,
      totalMessageCount: totalCount === undefined ? s.totalMessageCount : totalCount,
    };
  });
}

export function setOlderMessagesLoading(state: StoreState, sessionId: string, loading: boolean): StoreState {
  return patchSession(state, sessionId, (s) =>
    s.isLoadingOlderMessages === loading ? null : { ...s, isLoadingOlderMessages: loading },
  );
}

/** `offset`: where the delta starts in the message's text; deltas without one are appended as they come. */
export function appendDelta(state: StoreState, sessionId: string, messageId: string, text: string, offset?: number): StoreState {
  if (!state.sessions[sessionId]) return state;
  const next =
    typeof offset === "number"
      ? appendAt(state, "text", sessionId, messageId, text, offset)
      : { ...state, streamingText: appendTo(state.streamingText, sessionId, messageId, text) };
  return patchSession(next, sessionId, (s) => (s.isStreaming ? null : { ...s, isStreaming: true }));
}

/** The thinking streamed into a message, shown as it comes, before the message completes. */
export function appendThinkingDelta(state: StoreState, sessionId: string, messageId: string, text: string, offset?: number): StoreState {
  if (!state.sessions[sessionId] || !messageId || !text) return state;
  const next =
    typeof offset === "number"
      ? appendAt(state, "thinking", sessionId, messageId, text, offset)
      : { ...state, streamingThinking: appendTo(state.streamingThinking, sessionId, messageId, text) };
  return patchSession(next, sessionId, (s) => (s.isStreaming ? null : { ...s, isStreaming: true }));
}

export function completeMessage(state: StoreState, sessionId: string, message: AssistantMessage): StoreState {
  if (!state.sessions[sessionId]) return state;
  const next = patchSession(state, sessionId, (s) => {
    const index = s.messages.findIndex((m) => m.id === message.id);
    if (index < 0) return null;
    const messages = [...s.messages];
    messages[index] = message;
    return { ...s, messages };
  });
  return dropStreamed(next, sessionId, message.id);
}

export const updateMessageContent = completeMessage;

export function setRunStatus(state: StoreState, sessionId: string, run: AssistantRun, now = Date.now()): StoreState {
  if (!state.sessions[sessionId]) return state;
  let next = patchSession(state, sessionId, (s) => {
    const index = s.runs.findIndex((r) => r.id === run.id);
    const runs = index < 0 ? [...s.runs, run] : s.runs.map((r, i) => (i === index ? run : r));
    let updated: SessionState = { ...s, runs };
    if (isFinishedStatus(run.status)) {
      updated = { ...updated, isStreaming: false, runStartedAt: null, pendingAskUser: null };
    } else if (isActiveStatus(run.status)) {
      updated = {
        ...updated,
        isStreaming: true,
        runStartedAt: run.status === "running" && updated.runStartedAt === null ? now : updated.runStartedAt,
      };
    }
    return updated;
  });
  if (isFinishedStatus(run.status)) next = dropStreamed(next, sessionId);
  return next;
}

export function setAskUserPending(state: StoreState, sessionId: string, pending: PendingAskUser): StoreState {
  return patchSession(state, sessionId, (s) => ({ ...s, pendingAskUser: pending }));
}

export function clearAskUserPending(state: StoreState, sessionId: string, pendingId?: string): StoreState {
  return patchSession(state, sessionId, (s) => {
    if (!s.pendingAskUser) return null;
    if (pendingId !== undefined && s.pendingAskUser.pendingId !== pendingId) return null;
    return { ...s, pendingAskUser: null };
  });
}

/** A tool call's identity: models reuse call ids across runs, so its id within its run. */
export const toolCallKey = (call: AssistantToolCall) => `${call.runId ?? ""}\u0000${call.id}`;

export function setToolCall(state: StoreState, sessionId: string, toolCall: AssistantToolCall): StoreState {
  const key = toolCallKey(toolCall);
  return patchSession(state, sessionId, (s) => {
    const index = s.toolCalls.findIndex((c) => toolCallKey(c) === key);
    const toolCalls = index < 0 ? [...s.toolCalls, toolCall] : s.toolCalls.map((c, i) => (i === index ? toolCall : c));
    return { ...s, toolCalls };
  });
}

export interface SessionData {
  session: AssistantSession;
  messages: AssistantMessage[];
  runs?: AssistantRun[];
  toolCalls?: AssistantToolCall[];
  queuedMessageIds?: string[];
  cursor?: AssistantMessageCursor | null;
  hasMore?: boolean;
  totalCount?: number | null;
}

/**
 * Where the loaded list already reaches back past the newest page, the older part is kept:
 * a reload after a run would otherwise drop the pages the user loaded. Returns the messages
 * to keep before the page, or null when the loaded list does not overlap the page.
 */
function olderLoadedMessages(previous: SessionState, page: AssistantMessage[], hasMore: boolean): AssistantMessage[] | null {
  if (!hasMore || !page.length || !previous.messages.length) return null;
  const inPage = new Set(page.map((m) => m.id));
  const firstShared = previous.messages.findIndex((m) => inPage.has(m.id));
  if (firstShared <= 0) return null;
  return previous.messages.slice(0, firstShared);
}

export function loadSessionData(state: StoreState, sessionId: string, data: SessionData): StoreState {
  const previous = state.sessions[sessionId];
  const delivered = state.deliveredQueuedMessageIds[sessionId] ?? [];
  const fresh = emptySessionState(data.session);
  const older = previous ? olderLoadedMessages(previous, data.messages, data.hasMore ?? false) : null;

  let messages = data.messages;
  let toolCalls = data.toolCalls ?? [];
  let cursor: AssistantMessageCursor | null =
    data.cursor !== undefined ? data.cursor : previous ? previous.olderMessageCursor : null;
  let hasOlder = data.hasMore !== undefined ? data.hasMore : previous ? previous.hasOlderMessages : false;
  if (older && previous) {
    messages = [...older, ...data.messages];
    const pageCalls = new Set(toolCalls.map(toolCallKey));
    toolCalls = [...previous.toolCalls.filter((c) => !pageCalls.has(toolCallKey(c))), ...toolCalls];
    cursor = previous.olderMessageCursor;
    hasOlder = previous.hasOlderMessages;
  }

  const next: SessionState = {
    ...fresh,
    messages,
    runs: data.runs ?? [],
    toolCalls,
    queuedMessageIds: previous
      ? previous.queuedMessageIds
      : (data.queuedMessageIds ?? []).filter((id) => !delivered.includes(id)),
    olderMessageCursor: cursor,
    hasOlderMessages: hasOlder,
    totalMessageCount:
      data.totalCount !== undefined && data.totalCount !== null
        ? data.totalCount
        : previous
          ? previous.totalMessageCount
          : null,
    isStreaming: previous ? previous.isStreaming : false,
    runStartedAt: previous ? previous.runStartedAt : null,
    pendingAskUser: previous ? previous.pendingAskUser : null,
    isLoadingOlderMessages: false,
  };
  let loaded: StoreState = { ...state, sessions: { ...state.sessions, [sessionId]: next } };
  const streaming = state.streamingFrom[sessionId];
  if (streaming) for (const m of data.messages) if (streaming[m.id]) loaded = trimStreamed(loaded, sessionId, m);
  return loaded;
}

export function removeSession(state: StoreState, sessionId: string): StoreState {
  const { [sessionId]: _s, ...sessions } = state.sessions;
  const { [sessionId]: _t, ...streamingText } = state.streamingText;
  const { [sessionId]: _k, ...streamingThinking } = state.streamingThinking;
  const { [sessionId]: _f, ...streamingFrom } = state.streamingFrom;
  const { [sessionId]: _d, ...deliveredQueuedMessageIds } = state.deliveredQueuedMessageIds;
  const activeSessionByTab = Object.fromEntries(
    Object.entries(state.activeSessionByTab).filter(([, id]) => id !== sessionId),
  );
  return { ...state, sessions, streamingText, streamingThinking, streamingFrom, deliveredQueuedMessageIds, activeSessionByTab };
}

/**
 * The streaming state as the session's runs, read again after events may have been
 * missed, say: an active run keeps (or starts) it; with none the session is idle.
 */
export function settleRunStatuses(state: StoreState, sessionId: string, runs: AssistantRun[], now = Date.now()): StoreState {
  const s = state.sessions[sessionId];
  if (!s) return state;
  const active = runs.filter((r) => isActiveStatus(r.status));
  if (active.length) return active.reduce((next, run) => setRunStatus(next, sessionId, run, now), state);
  const idle = !s.isStreaming && s.runStartedAt === null && !s.pendingAskUser && !state.streamingText[sessionId] && !state.streamingThinking[sessionId];
  if (idle) return state;
  const next = patchSession(state, sessionId, (cur) => ({ ...cur, isStreaming: false, runStartedAt: null, pendingAskUser: null }));
  return dropStreamed(next, sessionId);
}
