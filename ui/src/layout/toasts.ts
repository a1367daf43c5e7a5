// Pure rules of the notification toasts.
import type { AssistantEventEnvelope, PathGrantRequest, PermissionRequest, WorkspaceTaskEvent } from "../bridge/types";

export interface Toast {
  id: string;
  workspaceId: string;
  title: string;
  badge: string;
  critical: boolean;
  body: string;
  taskId?: string;
}

export const MAX_TOASTS = 4;
export const PERMISSION_TOAST_MS = 15000;
export const TASK_TOAST_MS = 10000;

function clip(text: string): string {
  return text.length > 80 ? `${text.slice(0, 79)}…` : text;
}

export function permissionToast(request: Partial<PermissionRequest>): Toast | null {
  if (!request?.workspaceId || !request.requestId) return null;
  const command = (request.command ?? "").trim();
  return {
    id: `perm:${request.requestId}`,
    workspaceId: request.workspaceId,
    title: request.agentName || "Agent",
    badge: "Approval",
    critical: false,
    body: command ? `Needs approval to run \`${clip(command)}\`` : "Needs approval to run a shell command.",
  };
}

export function pathGrantToast(request: Partial<PathGrantRequest>): Toast | null {
  if (!request?.workspaceId || !request.requestId) return null;
  const path = (request.requestedPath ?? "").trim();
  return {
    id: `path:${request.requestId}`,
    workspaceId: request.workspaceId,
    title: request.agentName || "Agent",
    badge: "Path access",
    critical: false,
    body: path ? `Needs filesystem access to \`${clip(path)}\`` : "Needs filesystem access.",
  };
}

/** The toast of an agent's question ("ask_user_requested"), or none for any other event. */
export function questionToast(envelope: AssistantEventEnvelope | null | undefined): Toast | null {
  const event = envelope?.event;
  if (event?.type !== "ask_user_requested" || !envelope?.workspaceId) return null;
  const payload = (event.payload ?? {}) as { pending_id?: unknown; question?: unknown };
  if (typeof payload.pending_id !== "string" || !payload.pending_id) return null;
  const question = typeof payload.question === "string" ? payload.question.trim() : "";
  return {
    id: questionToastId(payload.pending_id),
    workspaceId: envelope.workspaceId,
    title: "Agent",
    badge: "Question",
    critical: false,
    body: question ? `Asks: ${clip(question)}` : "Asks you a question.",
  };
}

/** The id of the toast of a question, so that its answer can take the toast away. */
export const questionToastId = (pendingId: string) => `ask:${pendingId}`;

export function taskToast(event: Partial<WorkspaceTaskEvent>, now = Date.now()): Toast | null {
  if (!event?.taskId || !event.workspaceId) return null;
  const status = event.status || "blocked";
  return {
    id: `${event.taskId}:${event.updatedAt ?? now}`,
    taskId: event.taskId,
    workspaceId: event.workspaceId,
    title: event.title || "Workspace task",
    badge: status === "blocked" ? "Blocked" : status === "failed" ? "Failed" : status,
    critical: status === "blocked" || status === "failed",
    body: event.error || event.summary || "Open the workspace to inspect the task.",
  };
}

/** The workspace id of the page on screen, when it is a workspace page. */
export function workspaceOnScreen(pathname: string): string | null {
  const match = /^\/workspace\/([^/]+)/.exec(pathname);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

/** Puts a toast first, dropping those it replaces, and keeps the newest four. */
export function pushToast(list: Toast[], toast: Toast, replaces: (other: Toast) => boolean): { list: Toast[]; dropped: Toast[] } {
  const kept = list.filter((t) => !replaces(t));
  const next = [toast, ...kept];
  return { list: next.slice(0, MAX_TOASTS), dropped: [...list.filter(replaces), ...next.slice(MAX_TOASTS)] };
}
