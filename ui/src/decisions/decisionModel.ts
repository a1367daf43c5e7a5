// Pure rules of the decision cards: the shell-permission decisions built from a card's
// form, the path-grant form's checks and warnings, and the ask-user answer.
import type { PathGrantRequest, PermissionRequest, PermissionSegment, SegmentDecision } from "../bridge/types";
import type { PendingAskUser } from "../stores/sessionState";

export type SegmentChoice = "allowOnce" | "allowAlways" | "denyAlways" | "denyOnce";

export interface SegmentForm {
  prefix: string;
  decision: SegmentChoice | null;
}

export function initialSegmentForms(request: PermissionRequest): SegmentForm[] {
  return request.segments.map((s) => ({ prefix: s.suggestedPrefix ?? "", decision: null }));
}

function choiceDecision(choice: SegmentChoice, form: SegmentForm, segment: PermissionSegment): SegmentDecision {
  if (choice === "allowOnce" || choice === "denyOnce") return { kind: choice };
  const prefix = form.prefix.trim() || segment.text;
  return { kind: choice, scope: "agent", prefix };
}

/** One decision per segment, in order, once every segment has one; null before. */
export function segmentDecisions(request: PermissionRequest, forms: SegmentForm[]): SegmentDecision[] | null {
  if (forms.length !== request.segments.length || forms.some((f) => f.decision === null)) return null;
  return request.segments.map((segment, i) => choiceDecision(forms[i].decision as SegmentChoice, forms[i], segment));
}

/** "Allow all (always)": each persistable prefix saved, allow-once where there is none. */
export function allowAllAlways(request: PermissionRequest, forms: SegmentForm[] | undefined): SegmentDecision[] {
  return request.segments.map((segment, i) => {
    const prefix = (forms?.[i] ? forms[i].prefix : segment.suggestedPrefix ?? "").trim();
    return prefix ? { kind: "allowAlways", scope: "agent", prefix } : { kind: "allowOnce" };
  });
}

export function denyAll(request: PermissionRequest): SegmentDecision[] {
  return request.segments.map(() => ({ kind: "denyOnce" }));
}

export function permissionRequestValid(p: unknown): p is PermissionRequest {
  const r = p as PermissionRequest | null;
  return !!r && typeof r.requestId === "string" && !!r.requestId && Array.isArray(r.segments);
}

export function pathGrantRequestValid(p: unknown): p is PathGrantRequest {
  const r = p as PathGrantRequest | null;
  return !!r && typeof r.requestId === "string" && !!r.requestId && typeof r.requestedPath === "string" &&
    typeof r.requestedAccess === "string";
}

/** Appends the requests not listed yet, keeping arrival order. */
export function mergeRequests<T extends { requestId: string }>(list: T[], incoming: T[]): T[] {
  const seen = new Set(list.map((r) => r.requestId));
  const added = incoming.filter((r) => {
    if (seen.has(r.requestId)) return false;
    seen.add(r.requestId);
    return true;
  });
  return added.length ? [...list, ...added] : list;
}

// ---- path grants

export type Access = "read_only" | "read_write";

export function pathWithinRequest(path: string, requestedPath: string): boolean {
  if (path === requestedPath) return true;
  const base = requestedPath.endsWith("/") ? requestedPath : `${requestedPath}/`;
  return path.startsWith(base);
}

export function accessAllowed(requested: Access, chosen: Access): boolean {
  return !(requested === "read_only" && chosen === "read_write");
}

export function pathFormValid(path: string, requestedPath: string): boolean {
  const trimmed = path.trim();
  return !!trimmed && pathWithinRequest(trimmed, requestedPath);
}

const SENSITIVE = ["/.ssh", "/.gnupg", "/.password-store", "/.aws", "/.config/gcloud", "/.kube", "/.docker", "/.netrc", "/.npmrc", "/.pypirc"];
const BROAD = ["/", "/home", "/Users", "/etc", "/usr", "/var"];

export function isSensitivePath(path: string): boolean {
  return SENSITIVE.some((s) => path === s || path.endsWith(s) || path.includes(`${s}/`));
}

export function isBroadPath(path: string): boolean {
  const trimmed = path.replace(/\/+$/, "") || "/";
  if (BROAD.includes(trimmed)) return true;
  return /^\/(home|Users)\/[^/]+$/.test(trimmed);
}

export const BROAD_WARNING =
  "⚠ This is a very broad path. It exposes the user's entire account or system to the agent. Consider narrowing to a specific subdirectory.";
export const SENSITIVE_WARNING =
  "⚠ This path typically holds credentials or secrets (e.g. SSH keys, cloud tokens). With network enabled, anything readable here can be exfiltrated by tools the agent runs. Grant carefully.";

export function pathWarning(path: string): { level: "critical" | "caution"; text: string } | null {
  if (isBroadPath(path)) return { level: "critical", text: BROAD_WARNING };
  if (isSensitivePath(path)) return { level: "caution", text: SENSITIVE_WARNING };
  return null;
}

// ---- ask_user

export interface AskUserForm {
  selected: number | null; // -1: "Other"
  selectedSet: number[];
  otherChecked: boolean;
  text: string;
}

export const emptyAskUserForm: AskUserForm = { selected: null, selectedSet: [], otherChecked: false, text: "" };

export function askUserMulti(q: PendingAskUser): boolean {
  return !!q.options?.length && q.multiSelect;
}

export function canSubmitAskUser(q: PendingAskUser | null, form: AskUserForm, sending: boolean): boolean {
  if (!q || sending) return false;
  const text = form.text.trim();
  if (q.options?.length) {
    if (q.multiSelect) return form.selectedSet.length > 0 || (form.otherChecked && !!text);
    if (form.selected === null) return false;
    if (form.selected === -1) return !!text;
    return true;
  }
  return !!text;
}

export interface AskUserAnswer {
  pendingId: string;
  answer: string;
  selectedOptionIndex: number | null;
  selectedOptionIndexes: number[] | null;
}

export function composeAskUserAnswer(q: PendingAskUser, form: AskUserForm): AskUserAnswer {
  const text = form.text.trim();
  const options = q.options ?? [];
  if (askUserMulti(q)) {
    const indexes = [...form.selectedSet].sort((a, b) => a - b);
    const parts = indexes.map((i) => options[i]?.label ?? "");
    if (form.otherChecked && text) parts.push(text);
    return { pendingId: q.pendingId, answer: parts.join(", "), selectedOptionIndex: null, selectedOptionIndexes: indexes };
  }
  if (options.length && form.selected !== null && form.selected >= 0)
    return { pendingId: q.pendingId, answer: options[form.selected].label, selectedOptionIndex: form.selected, selectedOptionIndexes: null };
  return { pendingId: q.pendingId, answer: text, selectedOptionIndex: null, selectedOptionIndexes: null };
}
