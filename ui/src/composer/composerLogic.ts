// Pure rules of the composer: route facts, what a submitted line means, and the output list.
import { endsSession } from "../bridge/errors";

export interface RouteFacts {
  inWorkspaceRoute: boolean;
  workspaceId: string | null;
  workspaceReady: boolean;
}

export function routeFacts(pathname: string): RouteFacts {
  const inWorkspaceRoute = pathname === "/workspace" || pathname.startsWith("/workspace/");
  let workspaceId: string | null = null;
  const match = /^\/workspace\/([^/]+)\/?$/.exec(pathname);
  if (match) {
    try {
      workspaceId = decodeURIComponent(match[1]);
    } catch {
      workspaceId = match[1];
    }
  }
  return { inWorkspaceRoute, workspaceId, workspaceReady: inWorkspaceRoute && workspaceId !== null };
}

/** The workspace the binding works on: one segment, or "/workspace" alone for "default". */
export function bindingWorkspaceId(pathname: string): string | null {
  if (/^\/workspace\/?$/.test(pathname)) return "default";
  return routeFacts(pathname).workspaceId;
}

export type Submission =
  | { kind: "nothing" }
  | { kind: "terminal"; command: string }
  | { kind: "chat"; text: string }
  | { kind: "help" }
  | { kind: "agent"; line: string; word: "compact" | "clear" }
  | { kind: "workspace-command"; word: "settings" | "fork"; prompt: string | null }
  | { kind: "unknown"; shown: string };

export function parseSubmission(raw: string, attachmentCount: number): Submission {
  const text = raw.trim();
  if (!text && attachmentCount === 0) return { kind: "nothing" };
  if (text.startsWith("!")) return { kind: "terminal", command: text.slice(1).trim() };
  if (!text.startsWith("/")) return { kind: "chat", text };
  const body = text.slice(1);
  const space = body.search(/\s/);
  const word = space < 0 ? body : body.slice(0, space);
  const argument = space < 0 ? "" : body.slice(space).trim();
  if (word === "help") return { kind: "help" };
  if (word === "compact" || word === "clear") return { kind: "agent", line: body, word };
  if (word === "settings") return { kind: "workspace-command", word, prompt: null };
  if (word === "fork") return { kind: "workspace-command", word, prompt: argument };
  return { kind: "unknown", shown: word || body };
}

export type OutputType = "info" | "success" | "error" | "warning";

export interface OutputMessage {
  id: number;
  text: string;
  type: OutputType;
  timestamp: number;
}

export const MAX_OUTPUT = 5;

export function appendOutput(list: OutputMessage[], text: string, type: OutputType, now = Date.now()): OutputMessage[] {
  const next = [...list, { id: now + Math.random(), text, type, timestamp: now }];
  return next.length > MAX_OUTPUT ? next.slice(next.length - MAX_OUTPUT) : next;
}

/** A message of this type opens the output area and restarts its collapse timer. */
export const expandsOutput = (type: OutputType) => type !== "success";

export function clampInputHeight(contentHeight: number): number {
  return Math.min(150, Math.max(20, contentHeight));
}

/** Text of a data URL after its first comma (the whole text without one). */
export function dataUrlPayload(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? dataUrl : dataUrl.slice(comma + 1);
}

/**
 * What a failed call leaves the composer to say: nothing when the page's session has ended
 * (its notice says so), else the failure's text.
 */
export function failureOf(error: unknown, fallback: string): { error?: string; ended?: boolean } {
  return endsSession(error) ? { ended: true } : { error: errorOf(error, fallback) };
}

export function errorOf(error: unknown, fallback: string): string {
  if (endsSession(error)) return "";
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}
