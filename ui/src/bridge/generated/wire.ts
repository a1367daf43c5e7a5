// Generated from the native records by scripts/gen_wire.sh: do not edit.
// The page's own additions live in ../types.ts.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type SessionKind = "interactive" | "background_job";

export type SandboxNetworkMode = "enabled" | "disabled";

export type SessionBusPolicy = "deny" | "allow";

export interface ExecutionSandboxConfig {
  network: SandboxNetworkMode;
  sessionBus: SessionBusPolicy;
}

export type FilesystemPathAccess = "read_only" | "read_write";

export interface ManualGrant {
  kind: "manual";
}

export interface CredentialsPresetGrant {
  kind: "credentialsPreset";
}

export interface ApprovalGrant {
  kind: "approval";
  reason: string;
  grantedAtUnixMs: number;
}

export type GrantOrigin =
  | ManualGrant
  | CredentialsPresetGrant
  | ApprovalGrant;

export interface FilesystemPathGrant {
  path: string;
  access: FilesystemPathAccess;
  origin?: GrantOrigin;
}

export interface FilesystemCapabilityConfig {
  extraPaths: FilesystemPathGrant[];
}

export type ShellMode = "off" | "restricted" | "full";

export interface ShellCapabilityConfig {
  mode: ShellMode;
  allowedCommandPrefixes: string[];
  blockedCommandPrefixes: string[];
}

export interface WebCapabilityConfig {
  enabled: boolean;
}

export interface ExecutionCapabilityConfig {
  sandbox: ExecutionSandboxConfig;
  filesystem: FilesystemCapabilityConfig;
  shell: ShellCapabilityConfig;
  web: WebCapabilityConfig;
}

export interface InterAgentCallContext {
  callId: string;
  callerAgentId?: string;
  callerSessionId: string;
  callerRunId: string;
  callerToolCallId?: string;
  calleeAgentId: string;
  exposedToolName: string;
}

export interface WorkspaceAgentSummary {
  id: string;
  agentDefinitionId: string;
  displayName: string;
  role: string;
  isDefault: boolean;
  description?: string;
}

export interface SessionContext {
  spaceId?: string;
  roomId?: string;
  workspaceId?: string;
  toolScopes: string[];
  mcpServerIds: string[];
  execution: ExecutionCapabilityConfig;
  cliSessionId?: string;
  cliSessionProvider?: string;
  automationId?: string;
  agentWorkspaceId?: string;
  automationName?: string;
  interAgentCall?: InterAgentCallContext;
  workspaceAgents?: WorkspaceAgentSummary[];
}

export interface AssistantSession {
  id: string;
  kind: SessionKind;
  title?: string;
  context: SessionContext;
  createdAt: number;
  updatedAt: number;
}

export interface SessionCreated {
  session: AssistantSession;
}

export type MessageRole = "system" | "user" | "assistant" | "tool";

export interface TextPart {
  type: "text";
  text: string;
}

export interface ThinkingPart {
  type: "thinking";
  text: string;
  signature?: string;
}

export interface ToolUsePart {
  type: "tool_use";
  tool_call_id: string;
  tool_name: string;
  arguments: JsonValue;
  model_call_id?: string;
}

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

export type ContentPart =
  | TextPart
  | ThinkingPart
  | ToolUsePart
  | ToolResultPart
  | ImagePart;

export interface AssistantMessage {
  id: string;
  sessionId: string;
  role: MessageRole;
  content: ContentPart[];
  createdAt: number;
  providerMetadata?: JsonValue;
}

export interface MessageCreated {
  message: AssistantMessage;
}

export interface MessageDeleted {
  message_id: string;
}

export interface QueuedMessagesDelivered {
  message_ids: string[];
}

export type CompactionTrigger = "manual" | "automatic" | "error_recovery";

export type CompactionStrategy = "local_summary" | "session_rotation_summary";

export type CompactionStatus = "running" | "completed" | "failed";

export interface AssistantCompaction {
  id: string;
  sessionId: string;
  trigger: CompactionTrigger;
  strategy: CompactionStrategy;
  status: CompactionStatus;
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

export interface SessionCompacted {
  compaction: AssistantCompaction;
  summary_message: AssistantMessage;
}

export type RunStatus = "queued" | "running" | "waiting_for_tool" | "completed" | "completed_with_warnings" | "failed" | "cancelled";

export type RunTrigger = "user_message" | "retry" | "scheduled" | "manual_automation" | "inter_agent_call" | "workspace_task";

export interface RunUsage {
  inputTokens?: number;
  outputTokens?: number;
  reasoningTokens?: number;
  totalTokens?: number;
}

export type RunNoticeKind = "command_denied" | "path_denied" | "sandbox_unavailable" | "path_granted" | "path_grant_denied";

export interface RunNotice {
  kind: RunNoticeKind;
  message: string;
  timestamp: number;
}

export interface AssistantRun {
  id: string;
  sessionId: string;
  status: RunStatus;
  trigger: RunTrigger;
  connectionId: string;
  protocolId: string;
  modelId: string;
  startedAt: number;
  completedAt?: number;
  usage?: RunUsage;
  error?: string;
  notices?: RunNotice[];
}

export interface RunQueued {
  run: AssistantRun;
}

export interface RunStarted {
  run: AssistantRun;
}

export interface AssistantDelta {
  message_id: string;
  text: string;
  offset?: number;
}

export interface AssistantThinkingDelta {
  message_id: string;
  text: string;
  offset?: number;
}

export interface AssistantMessageCompleted {
  message: AssistantMessage;
}

export interface AssistantMessageUpdated {
  message: AssistantMessage;
}

export type ToolCallStatus = "pending" | "running" | "completed" | "failed";

export interface AssistantToolCall {
  id: string;
  runId: string;
  sessionId: string;
  toolName: string;
  params: JsonValue;
  status: ToolCallStatus;
  result?: JsonValue;
  error?: string;
  startedAt: number;
  completedAt?: number;
}

export interface ToolCallStarted {
  tool_call: AssistantToolCall;
}

export interface ToolCallCompleted {
  tool_call: AssistantToolCall;
}

export interface ToolCallFailed {
  tool_call: AssistantToolCall;
}

export interface RunCompleted {
  run: AssistantRun;
}

export interface RunFailed {
  run: AssistantRun;
}

export interface RunCancelled {
  run: AssistantRun;
}

export interface AskUserOption {
  label: string;
  description: string | null;
}

export interface AskUserRequested {
  pending_id: string;
  question: string;
  options?: AskUserOption[];
  multi_select: boolean;
  extra_context?: string;
}

export interface AskUserResolved {
  pending_id: string;
}

export type McpServerStartState = "starting" | "ready" | "unavailable";

export interface McpServerStatus {
  server_id: string;
  server_name: string;
  status: McpServerStartState;
  error?: string;
}

export type AssistantUiEvent =
  | { type: "session_created"; payload: SessionCreated }
  | { type: "message_created"; payload: MessageCreated }
  | { type: "message_deleted"; payload: MessageDeleted }
  | { type: "queued_messages_delivered"; payload: QueuedMessagesDelivered }
  | { type: "session_compacted"; payload: SessionCompacted }
  | { type: "run_queued"; payload: RunQueued }
  | { type: "run_started"; payload: RunStarted }
  | { type: "assistant_delta"; payload: AssistantDelta }
  | { type: "assistant_thinking_delta"; payload: AssistantThinkingDelta }
  | { type: "assistant_message_completed"; payload: AssistantMessageCompleted }
  | { type: "assistant_message_updated"; payload: AssistantMessageUpdated }
  | { type: "tool_call_started"; payload: ToolCallStarted }
  | { type: "tool_call_completed"; payload: ToolCallCompleted }
  | { type: "tool_call_failed"; payload: ToolCallFailed }
  | { type: "run_completed"; payload: RunCompleted }
  | { type: "run_failed"; payload: RunFailed }
  | { type: "run_cancelled"; payload: RunCancelled }
  | { type: "ask_user_requested"; payload: AskUserRequested }
  | { type: "ask_user_resolved"; payload: AskUserResolved }
  | { type: "mcp_server_status"; payload: McpServerStatus };

export interface AssistantEventEnvelope {
  sessionId: string;
  runId?: string;
  workspaceId?: string;
  timestamp: number;
  event: AssistantUiEvent;
}

export type WorkspaceTaskStatus = "queued" | "running" | "completed" | "failed" | "blocked";

export interface WorkspaceTaskEvent {
  taskId: string;
  workspaceId: string;
  title: string;
  status: WorkspaceTaskStatus;
  summary: string | null;
  error: string | null;
  updatedAt: number;
}

export interface TerminalOutput {
  type: "output";
  dataB64: string;
}

export interface TerminalExit {
  type: "exit";
  code: number | null;
}

export type TerminalEvent =
  | TerminalOutput
  | TerminalExit;

export interface UpdateStarted {
  type: "started";
}

export interface UpdateProgress {
  type: "progress";
  downloaded: number;
  total: number | null;
}

export interface UpdateDownloadFinished {
  type: "downloadFinished";
}

export interface UpdateInstalling {
  type: "installing";
}

export type UpdateDownloadEvent =
  | UpdateStarted
  | UpdateProgress
  | UpdateDownloadFinished
  | UpdateInstalling;

export interface AppUpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  installable: boolean;
  downloaded: boolean;
}

export interface AppUpdateAvailablePayload {
  update: AppUpdateInfo;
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

export interface AssistantMessageCursor {
  sessionId: string;
  createdAt: number;
  messageId: string;
}

export interface MessagePage {
  messages: AssistantMessage[];
  toolCalls: AssistantToolCall[];
  nextCursor?: AssistantMessageCursor;
  hasMore: boolean;
  totalCount: number;
}

export interface PendingAskUserQuestion {
  pendingId: string;
  question: string;
  options: AskUserOption[];
  multiSelect: boolean;
  extraContext: string | null;
}

export type SegmentKind = "simple" | "opaque";

export interface CommandSegment {
  text: string;
  kind: SegmentKind;
  suggestedPrefix: string;
}

export interface PermissionRequest {
  requestId: string;
  workspaceId: string | null;
  agentId: string | null;
  agentName: string | null;
  command: string;
  segments: CommandSegment[];
}

export interface PathGrantRequest {
  requestId: string;
  workspaceId: string | null;
  agentId: string | null;
  agentName: string | null;
  requestedPath: string;
  requestedAccess: FilesystemPathAccess;
  reason: string;
}

export interface AllowOnceSegment {
  kind: "allowOnce";
}

export type DecisionScope = "agent";

export interface AllowAlwaysSegment {
  kind: "allowAlways";
  scope: DecisionScope;
  prefix: string;
}

export interface DenyOnceSegment {
  kind: "denyOnce";
}

export interface DenyAlwaysSegment {
  kind: "denyAlways";
  scope: DecisionScope;
  prefix: string;
}

export type SegmentDecision =
  | AllowOnceSegment
  | AllowAlwaysSegment
  | DenyOnceSegment
  | DenyAlwaysSegment;

export interface DenyPathGrant {
  kind: "deny";
}

export interface AllowOncePathGrant {
  kind: "allowOnce";
  path: string;
  access: FilesystemPathAccess;
}

export interface AllowAlwaysPathGrant {
  kind: "allowAlways";
  path: string;
  access: FilesystemPathAccess;
  scope: DecisionScope;
}

export type PathGrantDecision =
  | DenyPathGrant
  | AllowOncePathGrant
  | AllowAlwaysPathGrant;

export interface UpdateSupport {
  supported: boolean;
  canCheck: boolean;
  platform: string;
  arch: string;
  channel: string;
  bundleType: string | null;
  reason: string | null;
}

export interface AppUpdateCheck {
  checkedAt: string;
  update: AppUpdateInfo | null;
  error: string | null;
}

export interface AppUpdateStatus {
  support: UpdateSupport;
  lastCheck: AppUpdateCheck | null;
}
