// Pure rules of the workspace context bar: which servers are attached, which connection is
// chosen, how the lists change, and the initials of a server avatar.
import type { McpServerView, ProviderConnection, WorkspaceSnapshot } from "../bridge/types";
import { neededSignIn } from "../settings/mcpLogic";
import type { McpServerStart, McpServerStarts } from "../stores/mcpServerStarts";

export interface BarSelection {
  agent: boolean;
  /** Agent workspace: the agent's servers; otherwise the attached ids. */
  attachedIds: string[];
  disabledIds: string[];
  connectionId: string;
}

type SnapshotPart = Pick<
  WorkspaceSnapshot,
  "kind" | "selectedMcpServerIds" | "disabledMcpServerIds" | "defaultWorkspaceAgentId" | "providerConnectionIds" | "session"
>;

export function barSelection(snapshot: SnapshotPart): BarSelection {
  const selected = snapshot.selectedMcpServerIds ?? [];
  if (snapshot.kind === "agent") return { agent: true, attachedIds: [...selected], disabledIds: [], connectionId: "" };
  const disabled = snapshot.disabledMcpServerIds ?? [];
  const sessionIds = snapshot.session?.context?.mcpServerIds ?? [];
  const base = snapshot.defaultWorkspaceAgentId || selected.length || disabled.length ? selected : sessionIds;
  return {
    agent: false,
    attachedIds: [...base, ...disabled.filter((id) => !base.includes(id))],
    disabledIds: [...disabled],
    connectionId: snapshot.providerConnectionIds?.[0] ?? "",
  };
}

export interface McpLists {
  attachedIds: string[];
  disabledIds: string[];
}

export function addServer(lists: McpLists, id: string): McpLists {
  return lists.attachedIds.includes(id) ? lists : { ...lists, attachedIds: [...lists.attachedIds, id] };
}

export function removeServer(lists: McpLists, id: string): McpLists {
  return {
    attachedIds: lists.attachedIds.filter((x) => x !== id),
    disabledIds: lists.disabledIds.filter((x) => x !== id),
  };
}

export function toggleServer(lists: McpLists, id: string): McpLists {
  return lists.disabledIds.includes(id)
    ? { ...lists, disabledIds: lists.disabledIds.filter((x) => x !== id) }
    : { ...lists, disabledIds: [...lists.disabledIds, id] };
}

/** What `workspace_update_session_mcp` is sent for the lists. */
export function mcpUpdate(lists: McpLists): { mcpServerIds: string[]; disabledMcpServerIds: string[] } {
  return {
    mcpServerIds: lists.attachedIds.filter((id) => !lists.disabledIds.includes(id)),
    disabledMcpServerIds: [...lists.disabledIds],
  };
}

export function connectionLabel(connection: Pick<ProviderConnection, "name" | "modelId">): string {
  const model = connection.modelId?.trim();
  return model ? `${connection.name} — ${model}` : connection.name;
}

export function serverInitials(server: Pick<McpServerView, "name" | "transport">): string {
  const command = server.transport.type === "stdio" ? server.transport.command : "";
  const name = [server.name, command, "M"].map((t) => (t ?? "").trim()).find(Boolean) as string;
  const words = name.split(/\s+/).filter(Boolean);
  const initials = words.length >= 2 ? words[0][0] + words[1][0] : [...name].slice(0, 2).join("");
  return initials.toUpperCase();
}

/**
 * The favicon of an HTTP server's origin, or none. The native side fetches it from there
 * and serves it on the page's own origin (the page loads no image from elsewhere); the
 * origin in the query makes a changed address a new image.
 */
export function serverFavicon(server: Pick<McpServerView, "id" | "transport">): string | null {
  if (server.transport.type !== "http") return null;
  let origin: string;
  try {
    const url = new URL(server.transport.url);
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    origin = url.origin;
  } catch {
    return null;
  }
  return `/mcp-favicons/${encodeURIComponent(server.id)}?origin=${encodeURIComponent(origin)}`;
}

export function transportWord(server: Pick<McpServerView, "transport">): string {
  const type = (server.transport as { type?: string }).type;
  return type === "http" ? "HTTP" : type === "stdio" ? "STDIO" : "MCP";
}

/** How long the bar says that a server has just started, or just failed to. */
export const START_ENDING_SHOWN_MS = 6000;
/** How long the bar offers to undo turning a server off. */
export const UNDO_SHOWN_MS = 12000;

export type ChipStatus = "on" | "off" | "starting" | "ready" | "unavailable" | "sign_in";

export interface ChipState {
  status: ChipStatus;
  /** The word the badge shows beside the name, if any. */
  tag: string | null;
  title: string;
}

const CHIP_TAGS: Record<ChipStatus, string | null> = {
  on: null,
  off: "off",
  starting: "starting…",
  ready: "ready",
  unavailable: "unavailable",
  sign_in: "sign in",
};

/** A server as the bar reads it: its view's name, auth and kept failure. */
type BarServer = Pick<McpServerView, "name"> & { auth?: McpServerView["auth"]; connectionError?: string | null };

/**
 * What a server's badge shows: off when the conversation has it off; otherwise how its
 * last start went, the runs' reports being newer than the view's last failure.
 */
export function chipState(
  server: BarServer,
  opts: { agent: boolean; disabled: boolean; start?: McpServerStart; now: number },
): ChipState {
  const { agent, disabled, start, now } = opts;
  let status: ChipStatus = "on";
  let error: string | null = null;
  const signIn = neededSignIn(server);
  if (disabled) status = "off";
  else if (start?.status === "starting") status = "starting";
  else if (signIn) status = "sign_in";
  else if (start?.status === "ready") status = now - start.at < START_ENDING_SHOWN_MS ? "ready" : "on";
  else if ((error = unavailableReason(server, start)) !== null) status = "unavailable";
  let title = agent ? `${server.name}: configured in agent settings` : `${server.name}: click to ${disabled ? "enable" : "disable"}`;
  if (status === "off") title += "\nOff for this conversation: its tools are not offered.";
  if (status === "starting") title += "\nStarting…";
  if (status === "unavailable") title += `\nCould not connect${error ? `: ${error}` : "."}`;
  if (status === "sign_in" && signIn) title += `\n${signIn.text}`;
  return { status, tag: CHIP_TAGS[status], title };
}

export interface BarNotice {
  kind: "undo" | "starting" | "ready" | "unavailable" | "sign_in";
  text: string;
  /** The server the undo turns back on, or whose sign-in the notice starts. */
  serverId?: string;
  /** The servers the retry starts again. */
  retryIds?: string[];
}

/** The server the user has just turned off, and when. */
export interface TurnedOff {
  serverId: string;
  at: number;
}

const quoted = (names: string[]) =>
  names.length === 1 ? `“${names[0]}”` : `${names.slice(0, -1).map((n) => `“${n}”`).join(", ")} and “${names[names.length - 1]}”`;

/**
 * Why a server is unavailable, or null while it is not: the runs' last report of it when
 * there is one (newer than the view), else the view's kept failure. A server that failed to
 * start stays unavailable until it is retried or changed: runs no longer wait for it.
 */
export function unavailableReason(server: { connectionError?: string | null }, start: McpServerStart | undefined): string | null {
  if (start) return start.status === "unavailable" ? (start.error ?? "it could not start.") : null;
  return server.connectionError ?? null;
}

/**
 * The one line the bar shows above its badges: the undo of a server just turned off, else
 * which servers are starting, else which are unavailable (with the retry), else which
 * have just become ready.
 */
export function barNotice(opts: {
  servers: (BarServer & Pick<McpServerView, "id">)[];
  disabledIds: string[];
  starts: McpServerStarts;
  turnedOff: TurnedOff | null;
  now: number;
}): BarNotice | null {
  const { servers, disabledIds, starts, turnedOff, now } = opts;
  if (turnedOff && now - turnedOff.at < UNDO_SHOWN_MS && disabledIds.includes(turnedOff.serverId)) {
    const server = servers.find((s) => s.id === turnedOff.serverId);
    if (server)
      return { kind: "undo", serverId: server.id, text: `“${server.name}” is off for this conversation: its tools are not offered.` };
  }
  const used = servers.filter((s) => !disabledIds.includes(s.id));
  const starting = used.filter((s) => starts[s.id]?.status === "starting").map((s) => s.name);
  if (starting.length)
    return { kind: "starting", text: `Starting MCP server${starting.length > 1 ? "s" : ""} ${quoted(starting)}…` };
  // A server that needs a new sign-in waits for it, not for a retry.
  const signing = used.filter((s) => neededSignIn(s));
  if (signing.length === 1) {
    const state = neededSignIn(signing[0]) as NonNullable<ReturnType<typeof neededSignIn>>;
    const text =
      state.kind === "more_access"
        ? `MCP server “${signing[0].name}” needs more access: ${state.detail}.`
        : `MCP server “${signing[0].name}” needs a new sign-in: ${state.detail}.`;
    return { kind: "sign_in", serverId: signing[0].id, text };
  }
  if (signing.length > 1)
    return { kind: "sign_in", serverId: signing[0].id, text: `MCP servers ${quoted(signing.map((s) => s.name))} need a new sign-in.` };
  const failed = used.filter((s) => unavailableReason(s, starts[s.id]) !== null);
  const retryIds = failed.map((s) => s.id);
  if (failed.length === 1)
    return { kind: "unavailable", retryIds, text: `MCP server “${failed[0].name}” is unavailable: ${unavailableReason(failed[0], starts[failed[0].id])}` };
  if (failed.length > 1)
    return { kind: "unavailable", retryIds, text: `MCP servers ${quoted(failed.map((s) => s.name))} are unavailable.` };
  const ready = used.filter((s) => starts[s.id]?.status === "ready" && now - starts[s.id].at < START_ENDING_SHOWN_MS).map((s) => s.name);
  if (ready.length) return { kind: "ready", text: `MCP server${ready.length > 1 ? "s" : ""} ${quoted(ready)} ${ready.length > 1 ? "are" : "is"} ready.` };
  return null;
}

/** When the notice or a badge next changes by time alone, in ms from `now`; null when never. */
export function nextTimedChange(starts: McpServerStarts, turnedOff: TurnedOff | null, now: number): number | null {
  const ends: number[] = [];
  if (turnedOff) ends.push(turnedOff.at + UNDO_SHOWN_MS);
  for (const s of Object.values(starts)) if (s.status === "ready") ends.push(s.at + START_ENDING_SHOWN_MS);
  const future = ends.filter((t) => t > now);
  return future.length ? Math.min(...future) - now : null;
}
