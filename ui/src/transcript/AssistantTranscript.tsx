import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AssistantMessage, AssistantRun, AssistantToolCall, ImagePart, ToolUsePart } from "../bridge/types";
import { NOTHING_WAITS, type WaitingDecisions } from "../decisions/waitingDecisions";
import { MarkdownContent, StreamingMarkdown } from "../markdown/MarkdownContent";
import { formatClock } from "../shared/format";
import { subscribeChatScrollToBottom } from "../signals/pageSignals";
import { MeasuredVirtualList } from "../virtual/MeasuredVirtualList";
import { ToolCallList, WaitingDecisionsContext } from "./ToolCallList";
import { ImageAttachment, RunningIndicator, ThinkingBlock } from "./TranscriptParts";
import {
  assistantSegments,
  buildTranscriptItems,
  forceScrollKey,
  isContinuation,
  itemKey,
  messageText,
  noticeMarks,
  openingLabel,
  runOpeningOf,
  stopMarks,
  toolCallsByMessage,
  toToolUse,
  visibleMessages,
  type RunOpening,
  type TranscriptItem,
} from "./transcriptModel";

export interface AssistantTranscriptProps {
  messages: AssistantMessage[];
  workspaceId?: string;
  streamingText?: Record<string, string>;
  streamingThinking?: Record<string, string>;
  isStreaming?: boolean;
  toolCalls?: AssistantToolCall[];
  userLabel?: string;
  runError?: string | null;
  runErrorIsLimit?: boolean;
  /** Notices of the last run shown under it, such as an MCP server that could not be reached. */
  runNotices?: string[];
  runStartedAt?: number | null;
  queuedMessageIds?: string[];
  onDeleteQueuedMessage?: (messageId: string) => void;
  onEditQueuedMessage?: (messageId: string, text: string) => void | Promise<unknown>;
  hasOlderMessages?: boolean;
  isLoadingOlderMessages?: boolean;
  onLoadOlderMessages?: () => void;
  /** The session's runs: a stopped one marks its reply. */
  runs?: AssistantRun[];
  /** What waits for the user, so that a tool row waiting for it says so. */
  waiting?: WaitingDecisions;
  /** The name the conversation is reached by, as a region the keyboard can scroll. */
  label?: string;
}

const EMPTY_TEXT: Record<string, string> = {};
const AGENT_LABEL = "Vexa";

/** A message's accessible name: who wrote it and when, so a screen reader can move between them. */
export function messageName(author: string, createdAt: number | null | undefined): string {
  const time = formatClock(createdAt);
  return time ? `${author}, ${time}` : author;
}
const EMPTY_CALLS: AssistantToolCall[] = [];
const EMPTY_IDS: string[] = [];

export function AssistantTranscript(props: AssistantTranscriptProps) {
  const {
    messages,
    workspaceId,
    streamingText = EMPTY_TEXT,
    streamingThinking = EMPTY_TEXT,
    isStreaming = false,
    toolCalls = EMPTY_CALLS,
    userLabel = "You",
    runError = null,
    runErrorIsLimit = false,
    runNotices = NO_NOTICES,
    runStartedAt = null,
    queuedMessageIds = EMPTY_IDS,
    onDeleteQueuedMessage,
    onEditQueuedMessage,
    hasOlderMessages = false,
    isLoadingOlderMessages = false,
    onLoadOlderMessages,
    runs,
    waiting = NOTHING_WAITS,
    label = "Conversation",
  } = props;

  const [scrollRequests, setScrollRequests] = useState(0);
  useEffect(() => subscribeChatScrollToBottom(() => setScrollRequests((n) => n + 1)), []);

  const visible = useMemo(
    () => visibleMessages(messages, streamingText, streamingThinking),
    [messages, streamingText, streamingThinking],
  );
  const callsOf = useMemo(() => toolCallsByMessage(messages, toolCalls), [messages, toolCalls]);
  const stops = useMemo(() => stopMarks(messages, runs), [messages, runs]);
  const notices = useMemo(() => noticeMarks(messages, runs), [messages, runs]);
  const items = useMemo(
    () => buildTranscriptItems(visible, hasOlderMessages && !!onLoadOlderMessages, stops),
    [visible, hasOlderMessages, onLoadOlderMessages, stops],
  );
  const throttled = useMemo(() => {
    if (!isStreaming) return null;
    const ids = [...Object.keys(streamingText).filter((id) => streamingText[id]), ...Object.keys(streamingThinking)];
    return new Set(ids.map((id) => `message:${id}`));
  }, [isStreaming, streamingText, streamingThinking]);

  const queued = useMemo(() => new Set(queuedMessageIds), [queuedMessageIds]);
  const callbacks = useRef({ onDeleteQueuedMessage, onEditQueuedMessage, onLoadOlderMessages });
  callbacks.current = { onDeleteQueuedMessage, onEditQueuedMessage, onLoadOlderMessages };
  const onDelete = useCallback((id: string) => callbacks.current.onDeleteQueuedMessage?.(id), []);
  const onEdit = useCallback((id: string, text: string) => callbacks.current.onEditQueuedMessage?.(id, text), []);

  const renderItem = useCallback(
    (item: TranscriptItem, index: number) => {
      if (item.kind === "load-earlier") {
        return (
          <div className="load-earlier-row">
            <button type="button" disabled={isLoadingOlderMessages} onClick={() => callbacks.current.onLoadOlderMessages?.()}>
              {isLoadingOlderMessages ? "Loading…" : "Load earlier"}
            </button>
          </div>
        );
      }
      const continuation = isContinuation(items, index);
      if (item.kind === "stopped") return <StoppedReply createdAt={item.createdAt} opening={item.opening} continuation={continuation} />;
      if (item.kind === "tool-group") {
        return (
          <ToolGroupMessage
            messages={item.messages}
            createdAt={item.createdAt}
            callsOf={callsOf}
            continuation={continuation}
            opening={item.opening}
            stopped={!!item.stopped}
            notices={groupNotices(item.messages, notices.byMessage)}
          />
        );
      }
      const message = item.message;
      return (
        <TranscriptMessage
          message={message}
          workspaceId={workspaceId}
          streamed={streamingText[message.id]}
          streamedThinking={streamingThinking[message.id]}
          toolCalls={callsOf.get(message.id) ?? EMPTY_CALLS}
          userLabel={userLabel}
          continuation={continuation}
          opening={item.opening}
          stopped={!!item.stopped}
          notices={notices.byMessage.get(message.id)}
          queued={queued.has(message.id)}
          onDelete={onDeleteQueuedMessage ? onDelete : undefined}
          onEdit={onEditQueuedMessage ? onEdit : undefined}
        />
      );
    },
    [items, callsOf, notices, streamingText, streamingThinking, workspaceId, userLabel, queued, isLoadingOlderMessages, onDelete, onEdit, onDeleteQueuedMessage, onEditQueuedMessage],
  );

  const unplaced = notices.lastUnplaced;
  const footerNotices = useMemo(() => (unplaced.length ? [...unplaced, ...runNotices] : runNotices), [unplaced, runNotices]);
  let footer = null;
  if (isStreaming) footer = <RunningIndicator runStartedAt={runStartedAt} />;
  else if (runError || footerNotices.length)
    footer = (
      <>
        {footerNotices.length ? <RunNoticeRows notices={footerNotices} live /> : null}
        {runError ? <RunErrorRow text={runError} isLimit={runErrorIsLimit} /> : null}
      </>
    );

  return (
    <WaitingDecisionsContext.Provider value={waiting}>
    <MeasuredVirtualList
      className="transcript"
      label={label}
      items={items}
      itemKey={itemKey}
      renderItem={renderItem}
      estimateSize={48}
      overscan={700}
      gap={12}
      footer={footer}
      footerEstimateSize={56}
      initialScrollToBottom
      scrollToBottomSignal={messages.length}
      scrollToBottomRequest={scrollRequests}
      scrollToBottomBehavior="auto"
      forceScrollToBottomKey={forceScrollKey(visible)}
      throttledMeasureKeys={throttled}
      measureThrottleMs={250}
      onApproachTop={hasOlderMessages ? onLoadOlderMessages : undefined}
    />
    </WaitingDecisionsContext.Provider>
  );
}

const NO_NOTICES: string[] = [];

/** The lines of a group of tool-only messages, which may come from several runs. */
function groupNotices(messages: AssistantMessage[], byMessage: Map<string, string[]>): string[] | undefined {
  const lines = messages.flatMap((m) => byMessage.get(m.id) ?? []);
  return lines.length ? lines : undefined;
}

/**
 * Warnings a run left, each on its own line: on its reply, or below the messages (`live`:
 * a status region there, told as they come; on a reply, part of the reply's text).
 */
export function RunNoticeRows({ notices, live = false }: { notices: string[]; live?: boolean }) {
  return (
    <div role={live ? "status" : undefined} className="run-notices">
      {notices.map((text, i) => (
        <p key={i} className="run-notice">
          <span aria-hidden="true">⚠</span> {text}
        </p>
      ))}
    </div>
  );
}

/** The error of the last run, as the transcript shows it below the messages. */
export function RunErrorRow({ text, isLimit }: { text: string; isLimit: boolean }) {
  return (
    <div role="alert" className={`run-error${isLimit ? " run-error-limit" : ""}`}>
      <span aria-hidden="true">{isLimit ? "⏳" : "⚠"}</span> {text}
    </div>
  );
}

/**
 * The header of an agent's reply: who and when, and for the first reply of a run a
 * schedule or Run now started, a mark saying so.
 */
function AgentHeader({ createdAt, opening }: { createdAt: number; opening?: RunOpening }) {
  return (
    <div className="msg-header">
      <span className="msg-author">{AGENT_LABEL}</span>
      <span className="msg-time">{formatClock(createdAt)}</span>
      {opening ? <span className="chip chip-run-opening">{openingLabel(opening)}</span> : null}
    </div>
  );
}

function agentName(createdAt: number, opening?: RunOpening): string {
  const name = messageName(AGENT_LABEL, createdAt);
  return opening ? `${name}, ${openingLabel(opening).toLowerCase()}` : name;
}

/** Where a stopped reply was cut. */
function StoppedMark() {
  return (
    <p className="msg-stopped">
      <span aria-hidden="true">■</span> Stopped
    </p>
  );
}

/** A run stopped before its first word still shows as a reply. */
const StoppedReply = memo(function StoppedReply({
  createdAt,
  opening,
  continuation,
}: {
  createdAt: number;
  opening?: RunOpening;
  continuation: boolean;
}) {
  return (
    <article className="msg msg-assistant msg-stopped-reply" aria-label={agentName(createdAt, opening)}>
      {!continuation ? <AgentHeader createdAt={createdAt} opening={opening} /> : null}
      <p className="msg-stopped">
        <span aria-hidden="true">■</span> Stopped before replying
      </p>
    </article>
  );
});

interface TranscriptMessageProps {
  message: AssistantMessage;
  workspaceId?: string;
  streamed?: string;
  streamedThinking?: string;
  toolCalls: AssistantToolCall[];
  userLabel: string;
  continuation: boolean;
  opening?: RunOpening;
  stopped: boolean;
  /** The words of the notices its run ended with, when this is the run's reply. */
  notices?: string[];
  queued: boolean;
  onDelete?: (id: string) => void;
  onEdit?: (id: string, text: string) => void | Promise<unknown>;
}

// Rows only see the tool calls of their own message, so a change elsewhere does not re-render them.
function TranscriptMessage(props: TranscriptMessageProps) {
  const stableCalls = useStableList(props.toolCalls);
  return <TranscriptMessageRow {...props} toolCalls={stableCalls} />;
}

function useStableList<T>(list: T[]): T[] {
  const ref = useRef(list);
  if (ref.current.length !== list.length || ref.current.some((v, i) => v !== list[i])) ref.current = list;
  return ref.current;
}

const TranscriptMessageRow = memo(function TranscriptMessageRow({
  message,
  workspaceId,
  streamed,
  streamedThinking,
  toolCalls,
  userLabel,
  continuation,
  opening,
  stopped,
  notices,
  queued,
  onDelete,
  onEdit,
}: TranscriptMessageProps) {
  if (message.role === "user") {
    return (
      <UserMessage
        message={message}
        workspaceId={workspaceId}
        userLabel={userLabel}
        queued={queued}
        onDelete={onDelete}
        onEdit={onEdit}
      />
    );
  }
  if (message.role !== "assistant") return null;
  const segments = assistantSegments(message, toolCalls, streamed, streamedThinking);
  const lastText = segments.map((segment) => segment.kind).lastIndexOf("text");
  return (
    <article className="msg msg-assistant" aria-label={agentName(message.createdAt, opening)}>
      {!continuation ? <AgentHeader createdAt={message.createdAt} opening={opening} /> : null}
      {segments.map((segment, index) => {
        if (segment.kind === "thinking") return <ThinkingBlock key={index} text={segment.text} />;
        if (segment.kind === "tools") return <ToolCallList key={index} uses={segment.uses} />;
        // The streamed text and the text the completed message holds in its place are one
        // view: the reveal goes on at its after-stream pace instead of starting over.
        const tail = index === lastText;
        return (
          <StreamingMarkdown
            key={tail ? "tail" : index}
            content={segment.text}
            isStreaming={segment.streaming}
            revealKey={tail ? message.id : undefined}
            revealScope={tail ? message.sessionId : undefined}
          />
        );
      })}
      {stopped ? <StoppedMark /> : null}
      {notices ? <RunNoticeRows notices={notices} /> : null}
    </article>
  );
});

function UserMessage({
  message,
  workspaceId,
  userLabel,
  queued,
  onDelete,
  onEdit,
}: {
  message: AssistantMessage;
  workspaceId?: string;
  userLabel: string;
  queued: boolean;
  onDelete?: (id: string) => void;
  onEdit?: (id: string, text: string) => void | Promise<unknown>;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const text = messageText(message);
  const images = (Array.isArray(message.content) ? message.content : []).filter((p): p is ImagePart => p.type === "image");
  if ((!text && !images.length) || runOpeningOf(message)) return null;

  const save = () => {
    if (draft === null) return;
    const next = draft.trim();
    setDraft(null);
    if (!next || next === text.trim()) return;
    Promise.resolve(onEdit?.(message.id, next)).catch(() => {});
  };
  const rows = draft === null ? 2 : Math.min(8, Math.max(2, draft.split("\n").length));

  return (
    <article className={`msg msg-user${queued ? " msg-queued" : ""}`} aria-label={messageName(userLabel, message.createdAt)}>
      <div className="msg-header">
        <span className="msg-author">{userLabel}</span>
        <span className="msg-time">{formatClock(message.createdAt)}</span>
        {queued ? (
          <>
            <span className="chip chip-queued" title="Waiting for the agent to pick this up">
              Queued
            </span>
            {draft === null && onEdit ? (
              <button type="button" className="icon-button" title="Edit before it's picked up" aria-label="Edit queued message" onClick={() => setDraft(text)}>
                ✎
              </button>
            ) : null}
            {draft === null && onDelete ? (
              <button type="button" className="icon-button" title="Remove before it's picked up" aria-label="Remove queued message" onClick={() => onDelete(message.id)}>
                ×
              </button>
            ) : null}
          </>
        ) : null}
      </div>
      {draft !== null ? (
        <div className="queued-editor">
          <textarea
            autoFocus
            rows={rows}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                save();
              } else if (e.key === "Escape") {
                e.preventDefault();
                setDraft(null);
              }
            }}
          />
          <div className="queued-editor-actions">
            <button type="button" className="btn btn-primary" disabled={!draft.trim()} onClick={save}>
              Save
            </button>
            <button type="button" className="btn" onClick={() => setDraft(null)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <>
          <MarkdownContent content={text} />
          {workspaceId ? images.map((part) => <ImageAttachment key={part.id} workspaceId={workspaceId} part={part} />) : null}
        </>
      )}
    </article>
  );
}

const ToolGroupMessage = memo(function ToolGroupMessage({
  messages,
  createdAt,
  callsOf,
  continuation,
  opening,
  stopped,
  notices,
}: {
  messages: AssistantMessage[];
  createdAt: number;
  callsOf: Map<string, AssistantToolCall[]>;
  continuation: boolean;
  opening?: RunOpening;
  stopped: boolean;
  notices?: string[];
}) {
  // Each message's uses join its own calls: grouped messages may come from different runs.
  const uses = messages.flatMap((m) =>
    (Array.isArray(m.content) ? m.content : [])
      .filter((p): p is ToolUsePart => p.type === "tool_use")
      .map((part) => toToolUse(part, callsOf.get(m.id) ?? EMPTY_CALLS)),
  );
  return (
    <article className="msg msg-assistant msg-tool-group" aria-label={agentName(createdAt, opening)}>
      {!continuation ? <AgentHeader createdAt={createdAt} opening={opening} /> : null}
      <ToolCallList uses={uses} />
      {stopped ? <StoppedMark /> : null}
      {notices ? <RunNoticeRows notices={notices} /> : null}
    </article>
  );
});
