// Records and events that cross the page bridge. Those the native side declares are
// generated from its records (./generated/wire.ts, by scripts/gen_wire.sh); this file
// re-exports them and holds only what the page adds.
// Keys follow the native writers: camelCase records, snake_case content parts and event payloads.

export * from "./generated/wire";
import type {
  AssistantUiEvent,
  CommandSegment,
  CreateProviderConnectionRequest,
  FileBase64Content,
  FileTextContent,
  JsonValue,
  McpServerStartState,
  SessionWithProvider,
  UpdateProviderConnectionRequest,
  WorkspaceAgentAssignment,
  WorkspaceArtifact,
  WorkspaceTaskView,
} from "./generated/wire";

export type JsonObject = { [key: string]: JsonValue };

// ---- the session events and their envelope

/** A configured MCP server a run waits for: starting, then ready or unavailable. */
export type McpServerStartStatus = McpServerStartState;

export type AssistantUiEventType = AssistantUiEvent["type"];

// ---- decisions

export type PermissionSegment = CommandSegment;

export interface AttentionPayload { workspaceId?: string | null; pendingCount: number }

// ---- provider connections and catalog

export interface ModelChoice {
  id: string;
  displayName: string;
  supportsTools?: boolean;
  supportsImages?: boolean;
}

// The page's names for records the native side declares.
export type ProviderConnectionRequest = CreateProviderConnectionRequest;
export type ProviderConnectionUpdateRequest = UpdateProviderConnectionRequest;
export type WorkspaceTask = WorkspaceTaskView;
export type WorkspaceMemory = WorkspaceArtifact;
export type AssignedAgent = WorkspaceAgentAssignment;
export type WorkspaceSessionResult = SessionWithProvider;
export type WorkspaceFileText = FileTextContent;
export type WorkspaceFileBase64 = FileBase64Content;

/** An artifact as the page shows it: one it makes up has its unknown figures null. */
export type ShownArtifact = Omit<WorkspaceArtifact, "size" | "updatedAt" | "preview"> & {
  size?: number | null;
  updatedAt?: number | null;
  preview?: string | null;
};

export interface ArtifactDragRecord { workspaceId: string; path: string; kind: string; name: string }

