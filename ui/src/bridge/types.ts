// Records and events that cross the page bridge, declared once.
// Keys follow the native writers: camelCase records, snake_case content parts and event payloads.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// ---- sessions, messages, runs, tool calls

export interface ExecutionCapabilityConfig {
  sandbox?: { network?: string; sessionBus?: string };
  filesystem?: { extraPaths?: JsonObject[] };
  shell?: { mode?: "off" | "restricted" | "full"; allowedCommandPrefixes?: string[]; blockedCommandPrefixes?: string[] };
  web?: { enabled?: boolean };
}

export type SessionKind = "interactive" | "background_job";

export interface SessionContext {
  spaceId?: string;
  roomId?: string;
  workspaceId?: string;
  toolScopes?: string[];
  mcpServerIds?: string[];
  execution?: ExecutionCapabilityConfig;
  cliSessionId?: string;
  cliSessionProvider?: string;
  automationId?: string;
  agentWorkspaceId?: string;
  automationName?: string;
  interAgentCall?: JsonObject;
  workspaceAgents?: JsonObject[];
}

export interface AssistantSession {
  id: string;
  kind: SessionKind;
  title?: string;
  context: SessionContext;
  createdAt: number;
  updatedAt: number;
}

export type MessageRole = "system" | "user" | "assistant" | "tool";

export interface TextPart { type: "text"; text: string }
export interface ThinkingPart { type: "thinking"; text: string; signature?: string }
export interface ToolUsePart { type: "tool_use"; tool_call_id: string; tool_name: string; arguments: JsonValue }
export interface ToolResultPart {
  type: "tool_result";
  tool_call_id: string;
  payload: JsonValue;
  started_at?: number;
  completed_at?: number;
}
export interface ImagePart {
  type: "image";
  id: string;
  path: string;
  media_type: string;
  filename?: string;
  width?: number;
  height?: number;
}
export type ContentPart = TextPart | ThinkingPart | ToolUsePart | ToolResultPart | ImagePart;

export interface AssistantMessage {
  id: string;
  sessionId: string;
  role: MessageRole | string;
  content: ContentPart[];
  createdAt: number;
  providerMetadata?: JsonValue;
}

export interface AssistantMessageCursor {
  sessionId: string;
  createdAt: number;
  messageId: string;
}

export type RunStatus =
  | "queued"
  | "running"
  | "waiting_for_tool"
  | "completed"
  | "completed_with_warnings"
  | "failed"
  | "cancelled";

export type RunTrigger =
  | "user_message"
  | "retry"
  | "scheduled"
  | "manual_automation"
  | "inter_agent_call"
  | "workspace_task";

export interface RunUsage {
  inputTokens?: number;
  outputTokens?: number;
  reasoningTokens?: number;
  totalTokens?: number;
}

export interface RunNotice { kind: string; message: string; timestamp: number }

export interface AssistantRun {
  id: string;
  sessionId: string;
  status: RunStatus | string;
  trigger?: RunTrigger | string;
  connectionId?: string;
  protocolId?: string;
  modelId?: string;
  startedAt: number;
  completedAt?: number;
  usage?: RunUsage;
  error?: string | null;
  notices?: RunNotice[];
}

export type ToolCallStatus = "pending" | "running" | "completed" | "failed";

export interface AssistantToolCall {
  id: string;
  runId?: string;
  sessionId?: string;
  toolName?: string;
  params: JsonValue;
  status: ToolCallStatus | string;
  result?: JsonValue;
  error?: string | null;
  startedAt?: number;
  completedAt?: number;
}

export interface AssistantCompaction {
  id: string;
  sessionId: string;
  trigger: "manual" | "automatic" | "error_recovery";
  strategy: "local_summary" | "session_rotation_summary";
  status: "running" | "completed" | "failed";
  sourceFromMessageId?: string;
  sourceToMessageId?: string;
  summaryMessageId?: string;
  createdRunId?: string;
  protocolId: string;
  modelId: string;
  inputMessageCount: number;
  createdAt: number;
  completedAt?: number;
  error?: string;
}

export interface MessagePage {
  messages: AssistantMessage[];
  toolCalls: AssistantToolCall[];
  nextCursor?: AssistantMessageCursor | null;
  hasMore: boolean;
  totalCount: number;
}

export interface SendMessageResult {
  session: AssistantSession;
  message: AssistantMessage;
  run?: AssistantRun;
  queued: boolean;
}

export interface CompactSessionResult {
  compaction?: AssistantCompaction;
  summaryMessage?: AssistantMessage;
}

export interface AskUserOption { label: string; description: string | null }
/** An ask_user question that waits for its answer, as the workspace snapshot carries it. */
export interface PendingAskUserQuestion {
  pendingId: string;
  question: string;
  options: AskUserOption[] | null;
  multiSelect: boolean;
  extraContext: string | null;
}

// ---- the session events and their envelope

export type AssistantUiEvent =
  | { type: "session_created"; payload: { session: AssistantSession } }
  | { type: "message_created"; payload: { message: AssistantMessage } }
  | { type: "message_deleted"; payload: { message_id: string } }
  | { type: "queued_messages_delivered"; payload: { message_ids: string[] } }
  | { type: "session_compacted"; payload: { compaction: AssistantCompaction; summary_message: AssistantMessage } }
  | { type: "run_queued"; payload: { run: AssistantRun } }
  | { type: "run_started"; payload: { run: AssistantRun } }
  | { type: "assistant_delta"; payload: { message_id: string; text: string; offset?: number } }
  | { type: "assistant_thinking_delta"; payload: { message_id: string; text: string; offset?: number } }
  | { type: "assistant_message_completed"; payload: { message: AssistantMessage } }
  | { type: "assistant_message_updated"; payload: { message: AssistantMessage } }
  | { type: "tool_call_started"; payload: { tool_call: AssistantToolCall } }
  | { type: "tool_call_completed"; payload: { tool_call: AssistantToolCall } }
  | { type: "tool_call_failed"; payload: { tool_call: AssistantToolCall } }
  | { type: "run_completed"; payload: { run: AssistantRun } }
  | { type: "run_failed"; payload: { run: AssistantRun } }
  | { type: "run_cancelled"; payload: { run: AssistantRun } }
  | {
      type: "ask_user_requested";
      payload: {
        pending_id: string;
        question: string;
        options?: AskUserOption[];
        multi_select: boolean;
        extra_context?: string;
      };
    }
  | { type: "ask_user_resolved"; payload: { pending_id: string } }
  | {
      type: "mcp_server_status";
      payload: { server_id: string; server_name: string; status: McpServerStartStatus; error?: string };
    };

/** A configured MCP server a run waits for: starting, then ready or unavailable. */
export type McpServerStartStatus = "starting" | "ready" | "unavailable";

export type AssistantUiEventType = AssistantUiEvent["type"];

export interface AssistantEventEnvelope {
  sessionId: string;
  runId?: string;
  workspaceId?: string;
  timestamp: number;
  event: AssistantUiEvent;
}

export interface WorkspaceTaskEvent {
  taskId: string;
  workspaceId: string;
  title: string;
  status: WorkspaceTaskStatus | string;
  summary: string | null;
  error: string | null;
  updatedAt: number;
}

export type TerminalEvent = { type: "output"; dataB64: string } | { type: "exit"; code: number | null };

// ---- decisions

export interface PermissionSegment {
  text: string;
  kind: "simple" | "opaque";
  suggestedPrefix: string;
}

export interface PermissionRequest {
  requestId: string;
  workspaceId: string | null;
  agentId?: string | null;
  agentName: string | null;
  command: string;
  segments: PermissionSegment[];
}

export interface PathGrantRequest {
  requestId: string;
  workspaceId: string | null;
  agentId?: string | null;
  agentName: string | null;
  requestedPath: string;
  requestedAccess: "read_only" | "read_write";
  reason: string;
}

export interface AttentionPayload { workspaceId?: string | null; pendingCount: number }

export type SegmentDecision =
  | { kind: "allowOnce" }
  | { kind: "denyOnce" }
  | { kind: "allowAlways"; scope: "agent"; prefix: string }
  | { kind: "denyAlways"; scope: "agent"; prefix: string };

export type PathGrantDecision =
  | { kind: "allowOnce"; path: string; access: "read_only" | "read_write" }
  | { kind: "allowAlways"; path: string; access: "read_only" | "read_write"; scope: "agent" }
  | { kind: "deny" };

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

export type WorkspaceTaskStatus = "queued" | "running" | "completed" | "failed" | "blocked";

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

// ---- application updates

export interface AppUpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  installable: boolean;
  downloaded: boolean;
}

export interface AppUpdateCheck {
  checkedAt: string;
  update: AppUpdateInfo | null;
  error: string | null;
}

export interface UpdateSupport {
  supported: boolean;
  canCheck: boolean;
  platform: string;
  arch: string;
  channel: string;
  bundleType: string | null;
  reason: string | null;
}

export interface AppUpdateStatus {
  support: UpdateSupport;
  lastCheck: AppUpdateCheck | null;
}

export interface AppUpdateAvailablePayload {
  update?: AppUpdateInfo | null;
}

export type UpdateDownloadEvent =
  | { type: "started" }
  | { type: "progress"; downloaded: number; total: number | null }
  | { type: "downloadFinished" }
  | { type: "installing" };
