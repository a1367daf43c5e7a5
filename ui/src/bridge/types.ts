// Records and events that cross the page bridge. Those the native side declares are
// generated from its records (./generated/wire.ts, by scripts/gen_wire.sh); this file
// re-exports them and holds only what the page adds.
// Keys follow the native writers: camelCase records, snake_case content parts and event payloads.

export * from "./generated/wire";
import type {
  AssistantMessage,
  AssistantRun,
  AssistantSession,
  AssistantToolCall,
  AssistantUiEvent,
  CommandSegment,
  JsonValue,
  McpServerStartState,
  PendingAskUserQuestion,
  WorkspaceTaskStatus,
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

export type AuthMode = "subscription_login" | "subscription_api_key" | "developer_api_key" | "workspace_token";

export interface ProviderConnection {
  id: string;
  name: string;
  protocolId: string;
  providerId?: string;
  authMode?: AuthMode | null;
  baseUrl?: string | null;
  modelId?: string;
  enabled: boolean;
  accountLabel?: string | null;
  secretRef?: string | null;
  createdAt?: number;
  updatedAt?: number;
}

export interface ProviderDescriptor {
  id: string;
  displayName: string;
  protocolFamily?: string;
  supportedAuthModes?: AuthMode[];
  configurableBaseUrl?: boolean;
  isCliBacked: boolean;
}

export interface ModelChoice {
  id: string;
  displayName: string;
  supportsTools?: boolean;
  supportsImages?: boolean;
}

export type ProviderCategory = "hosted" | "self_hosted" | "cli" | "custom";

export interface ProviderCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: ProviderCategory | string;
  protocolId: string;
  defaultBaseUrl?: string | null;
  baseUrlLocked?: boolean;
  requiresApiKey?: boolean;
  logoAsset?: string;
  curatedModels?: ModelChoice[];
  docsUrl?: string | null;
  extraHeaders?: JsonValue;
  modelsEndpointStyle?: JsonValue;
  capabilities?: JsonValue;
}

export interface ProviderConnectionRequest {
  name: string;
  protocolId: string;
  providerId: string;
  apiKey: string | null;
  authMode: AuthMode | null;
  baseUrl: string | null;
  modelId: string;
  accountLabel: string | null;
}

export interface ProviderConnectionUpdateRequest extends ProviderConnectionRequest {
  id: string;
  enabled: boolean;
}

export interface ProbeModelsRequest {
  protocolId: string;
  connectionId: string | null;
  providerId: string | null;
  baseUrl: string | null;
  apiKey: string | null;
}

export interface ConnectionTestResult { success: boolean; error?: string }

// ---- MCP servers and skills (records the later panes read)

export interface McpServerView {
  id: string;
  name: string;
  enabled: boolean;
  transport:
    | { type: "stdio"; command: string; args?: string[]; env?: JsonObject[] }
    | { type: "http"; url: string; headers?: JsonObject[] };
  auth?: JsonObject;
  createdAt?: number;
  updatedAt?: number;
  warning?: string | null;
  /** Why the server last failed to start, while it is unavailable. */
  connectionError?: string | null;
}

export interface SkillRecord {
  id: string;
  name: string;
  description?: string;
  sourceId: string;
  sourceName: string;
  sourcePath?: string;
  content?: string;
}

// ---- workspaces

export type ScheduleKind =
  | { type: "interval"; intervalMinutes: number }
  | { type: "cron"; expression: string; timezone?: string };

export interface WorkspaceListItem {
  id: string;
  title?: string | null;
  updatedAt?: number;
  starred?: boolean;
  unread?: boolean;
  scheduleEnabled?: boolean;
  schedulePaused?: boolean;
  scheduleKind?: ScheduleKind | null;
  runningTaskCount?: number;
  attentionTaskCount?: number;
  blockedTaskCount?: number;
  failedTaskCount?: number;
  /**
   * Set when the workspace's configuration file cannot be read, or holds another workspace's
   * (`kind` "otherWorkspace"): the file and the reader's error or what was found.
   */
  broken?: WorkspaceBroken | null;
}

export interface WorkspaceBroken {
  path: string;
  error: string;
  kind?: "unreadable" | "otherWorkspace";
}

export interface WorkspaceTask {
  id: string;
  title: string;
  status: WorkspaceTaskStatus | string;
  assignedAgentDisplayName?: string;
  updatedAt?: number;
  error?: string | null;
  resultSummary?: string | null;
  instructions?: string;
  sessionId?: string | null;
  attentionAcknowledgedAt?: number | null;
  userResponseAt?: number | null;
}

export interface WorkspaceArtifact {
  path: string;
  relativePath: string;
  name: string;
  viewer: string;
  size: number | null;
  updatedAt: number | null;
  preview: string | null;
}

export interface WorkspaceMemory { path: string; name: string; updatedAt?: number | null }

export interface AssignedAgent {
  id: string;
  isDefault: boolean;
  displayName: string;
  agentName?: string;
  agentDescription?: string | null;
  providerConnectionIds?: string[];
}

export interface WorkspaceSnapshot {
  workspaceId: string;
  kind?: string;
  title?: string | null;
  rootPath?: string | null;
  session?: AssistantSession | null;
  selectedMcpServerIds?: string[];
  disabledMcpServerIds?: string[];
  defaultWorkspaceAgentId?: string | null;
  providerConnectionIds?: string[];
  runs?: AssistantRun[];
  queuedMessageIds?: string[];
  /** The session's question waiting for an answer. */
  pendingAskUser?: PendingAskUserQuestion | null;
  assignedAgents?: AssignedAgent[];
  tasks?: WorkspaceTask[];
  memories?: WorkspaceMemory[];
  artifacts?: WorkspaceArtifact[];
  artifactCount?: number;
  artifactCountCapped?: boolean;
  artifactLatestModifiedAt?: number | null;
  scheduleEnabled?: boolean;
  schedulePaused?: boolean;
  scheduleKind?: ScheduleKind | null;
  nextRunInSeconds?: number | null;
  messages?: AssistantMessage[];
  toolCalls?: AssistantToolCall[];
}

export interface WorkspaceSnapshotOptions { includeSessionPayload?: boolean; includeFiles?: boolean }

export interface WorkspaceSessionResult { session: AssistantSession; providerConnectionId?: string }

export interface WorkspaceDirEntry {
  path: string;
  name: string;
  kind: string;
  viewer: string;
  size: number | null;
  updatedAt: number | null;
  childCount?: number;
}

export interface WorkspaceFileText { path: string; viewer: string; content: string }
export interface WorkspaceFileBase64 { path: string; mime: string; base64: string }

export interface ArtifactDragRecord { workspaceId: string; path: string; kind: string; name: string }

