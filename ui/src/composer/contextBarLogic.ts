// Pure rules of the workspace context bar: which servers are attached, which connection is
// chosen, how the lists change, and the initials of a server avatar.
import type { McpServerView, ProviderConnection, WorkspaceSnapshot } from "../bridge/types";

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
