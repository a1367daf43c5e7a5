// The replies a screen reader is told about: each agent message with text, once, when it
// has fully arrived ("assistant_message_completed"), never its deltas nor messages read
// from history. Kept per session, the last few only; nothing of it outlives the page.
import type { AssistantEventEnvelope, AssistantMessage } from "../bridge/types";
import { messageText } from "../shared/messageText";

export interface ReplyAnnouncement {
  messageId: string;
  text: string;
  /** Increasing over the page's life: a region shows only what came after it appeared. */
  seq: number;
}

export type ReplyAnnouncements = Readonly<Record<string, readonly ReplyAnnouncement[]>>;

export const noAnnouncements: ReplyAnnouncements = {};

/** How many announcements of a session stay in its live region. */
export const ANNOUNCEMENTS_KEPT = 3;
/** The most of a reply that is read out; the message itself holds the rest. */
export const ANNOUNCED_CHARS = 1000;

/** A reply's Markdown as words to read: fences, emphasis and link targets left out. */
export function plainReplyText(markdown: string): string {
  const text = markdown
    .replace(/^ {0,3}(`{3,}|~{3,}).*$/gm, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^ {0,3}(#{1,6}|>|[-*+]|\d+[.)])\s+/gm, "")
    .replace(/(\*\*|__|~~)(.+?)\1/g, "$2")
    .replace(/(^|[^\w*])([*_])(?=\S)(.+?)\2(?!\w)/gm, "$1$3")
    .replace(/`+([^`]*)`+/g, "$1")
    .replace(/\s+/g, " ")
    .trim();
  return text.length > ANNOUNCED_CHARS ? `${text.slice(0, ANNOUNCED_CHARS - 1)}…` : text;
}

function replyText(message: AssistantMessage): string {
  return message.role === "assistant" ? messageText(message) : "";
}

let lastSeq = 0;
/** The sequence number of the latest announcement so far. */
export const latestAnnouncementSeq = () => lastSeq;

export function applyReplyEvent(all: ReplyAnnouncements, envelope: AssistantEventEnvelope): ReplyAnnouncements {
  const event = envelope?.event;
  if (event?.type !== "assistant_message_completed" || !envelope.sessionId) return all;
  const message = (event.payload as { message?: AssistantMessage } | null)?.message;
  if (!message?.id) return all;
  const text = plainReplyText(replyText(message));
  const kept = all[envelope.sessionId] ?? [];
  if (!text || kept.some((a) => a.messageId === message.id)) return all;
  lastSeq += 1;
  return { ...all, [envelope.sessionId]: [...kept, { messageId: message.id, text, seq: lastSeq }].slice(-ANNOUNCEMENTS_KEPT) };
}
