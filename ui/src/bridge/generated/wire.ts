// Generated from the native records by scripts/gen_wire.sh: do not edit.
// The page's own additions live in ../types.ts.

import type { Channel } from "../transport";

type None = Record<string, never>;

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

export interface RunUsage {
  inputTokens?: number;
  outputTokens?: number;
  reasoningTokens?: number;
  totalTokens?: number;
}

export interface CliSessionTotal {
  sessionId: string;
  total: RunUsage;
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
  cliSessionTotal?: CliSessionTotal;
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

export type ErrorKind = "other" | "not_found" | "refused" | "timed_out" | "too_large" | "invalid_input" | "provider_status" | "context_window_exceeded" | "rate_limited" | "cancelled";

export type RunNoticeKind = "command_denied" | "path_denied" | "sandbox_unavailable" | "path_granted" | "path_grant_denied" | "reply_cut";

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
  errorKind?: ErrorKind;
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

export interface CompactionStarted {
  started_at: number;
}

export type CompactionEndStatus = "completed" | "nothing_to_compact" | "failed" | "cancelled";

export interface CompactionEnded {
  status: CompactionEndStatus;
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
  | { type: "mcp_server_status"; payload: McpServerStatus }
  | { type: "compaction_started"; payload: CompactionStarted }
  | { type: "compaction_ended"; payload: CompactionEnded };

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

export interface AgentTemplateView {
  id: string;
  name: string;
  description: string;
  defaultSkillIds: string[];
  defaultExecution: ExecutionCapabilityConfig;
}

export interface CompactSessionResult {
  compaction?: AssistantCompaction;
  summaryMessage?: AssistantMessage;
}

export interface CompactionState {
  running: boolean;
  startedAt?: number;
}

export interface CreateAssistantSessionRequest {
  kind?: SessionKind | null;
  title?: string | null;
  context?: SessionContext;
  parentSessionId?: string | null;
}

export interface ListToolCallsRequest {
  sessionId: string;
  runId?: string | null;
}

export interface AssistantMessageCursor {
  sessionId: string;
  createdAt: number;
  messageId: string;
}

export interface LoadSessionMessagesPageRequest {
  sessionId: string;
  before?: AssistantMessageCursor | null;
  limit?: number | null;
  includeAncestors?: boolean;
}

export interface MessagePage {
  messages: AssistantMessage[];
  toolCalls: AssistantToolCall[];
  nextCursor?: AssistantMessageCursor;
  hasMore: boolean;
  totalCount: number;
}

export interface SendMessageResult {
  session: AssistantSession;
  message: AssistantMessage;
  run?: AssistantRun;
  queued: boolean;
}

export interface AssistantSubmitUserInputRequest {
  pendingId: string;
  answer: string;
  selectedOptionIndex?: number | null;
  selectedOptionIndexes?: number[] | null;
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

export interface AppUpdateCheck {
  checkedAt: string;
  update: AppUpdateInfo | null;
  error: string | null;
}

export interface AppUpdateStatus {
  support: UpdateSupport;
  lastCheck: AppUpdateCheck | null;
}

export interface McpEnvVar {
  key: string;
  value?: string | null;
  secretRef?: string | null;
  secret?: boolean;
}

export interface StdioTransport {
  type: "stdio";
  command: string;
  args?: string[];
  env?: McpEnvVar[];
}

export interface HttpTransport {
  type: "http";
  url: string;
  headers?: McpEnvVar[];
}

export type McpServerTransport =
  | StdioTransport
  | HttpTransport;

export interface NoAuth {
  type: "none";
}

export interface BearerTokenAuthRequest {
  type: "bearer_token";
  token?: string | null;
}

export interface OAuthAuthRequest {
  type: "oauth";
  scopes?: string[];
  client_id?: string | null;
  client_secret?: string | null;
  client_metadata_url?: string | null;
}

export type McpServerAuthRequest =
  | NoAuth
  | BearerTokenAuthRequest
  | OAuthAuthRequest;

export interface CreateMcpServerRequest {
  name: string;
  enabled: boolean;
  transport: McpServerTransport;
  auth?: McpServerAuthRequest;
}

export interface McpEnvVarView {
  key: string;
  value: string | null;
  secret: boolean;
  hint: string | null;
}

export interface StdioTransportView {
  type: "stdio";
  command: string;
  args: string[];
  env: McpEnvVarView[];
}

export interface HttpTransportView {
  type: "http";
  url: string;
  headers: McpEnvVarView[];
}

export type McpServerTransportView =
  | StdioTransportView
  | HttpTransportView;

export interface NoAuthStatus {
  type: "none";
}

export interface BearerTokenAuthStatus {
  type: "bearer_token";
  has_secret: boolean;
}

export interface OAuthAuthStatus {
  type: "oauth";
  connected: boolean;
  needs_login: boolean;
  authorization_server_issuer: string | null;
  scopes: string[];
  client_id_configured: boolean;
  client_secret_configured: boolean;
  client_metadata_url: string | null;
  last_error: string | null;
  needed_scopes: string[];
}

export type McpAuthStatus =
  | NoAuthStatus
  | BearerTokenAuthStatus
  | OAuthAuthStatus;

export interface McpServerView {
  id: string;
  name: string;
  enabled: boolean;
  transport: McpServerTransportView;
  auth: McpAuthStatus;
  createdAt: string;
  updatedAt: string;
  warning?: string;
  connectionError?: string;
}

export interface OpenCodeProvider {
  type: "opencode";
  model?: string;
}

export interface ClaudeProvider {
  type: "claude";
  model?: string;
}

export interface GeminiProvider {
  type: "gemini";
  model?: string;
}

export interface CodexProvider {
  type: "codex";
  model?: string;
}

export interface CustomProvider {
  type: "custom";
  command: string;
  args: string[];
  model?: string;
}

export type AiProvider =
  | OpenCodeProvider
  | ClaudeProvider
  | GeminiProvider
  | CodexProvider
  | CustomProvider;

export interface AiProviderStatus {
  provider: AiProvider | null;
  name?: string;
  is_configured: boolean;
}

export interface AiProviderDetection {
  provider: AiProvider;
  name: string;
  command: string;
  version?: string;
  available: boolean;
  error?: string;
}

export interface McpCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: string;
  endpointUrl: string;
  authMode: string;
  logoAsset: string;
  suggestedScopes: string[];
  notes: string | null;
}

export interface ModelOption {
  id: string;
  name: string;
  description: string;
  recommended: boolean;
}

export interface SystemAppsConfig {
  editor: string | null;
  editorCustomCommand: string | null;
  terminal: string | null;
  terminalCustomCommand: string | null;
}

export interface PathGrantRequest {
  requestId: string;
  workspaceId: string | null;
  agentId: string | null;
  agentName: string | null;
  requestedPath: string;
  requestedAccess: FilesystemPathAccess;
  reason: string;
  hiddenFromReview: string | null;
}

export type SegmentKind = "simple" | "opaque";

export interface WrittenFile {
  path: string;
  text: string | null;
  bytes: number;
}

export interface CommandSegment {
  text: string;
  kind: SegmentKind;
  suggestedPrefix: string;
  writtenFiles?: WrittenFile[];
}

export interface PermissionRequest {
  requestId: string;
  workspaceId: string | null;
  agentId: string | null;
  agentName: string | null;
  command: string;
  segments: CommandSegment[];
}

export type ProviderCategory = "hosted" | "self_hosted" | "cli" | "custom";

export interface ProviderModel {
  id: string;
  displayName: string;
  supportsTools: boolean;
  supportsImages: boolean;
}

export interface ProviderCapabilities {
  supportsTools: boolean;
  supportsImages: boolean;
}

export interface ProviderCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: ProviderCategory;
  protocolId: string;
  defaultBaseUrl: string | null;
  baseUrlLocked: boolean;
  requiresApiKey: boolean;
  logoAsset: string;
  curatedModels: ProviderModel[];
  docsUrl: string | null;
  extraHeaders: [string, string][];
  modelsEndpointStyle: "standard" | "none" | { open_ai_compatible: { url: string } };
  capabilities: ProviderCapabilities | null;
}

export interface ProbeModelsRequest {
  protocolId: string;
  connectionId?: string | null;
  providerId?: string | null;
  baseUrl?: string | null;
  apiKey?: string | null;
}

export type AuthMode = "subscription_login" | "subscription_api_key" | "developer_api_key" | "workspace_token";

export interface CreateProviderConnectionRequest {
  name: string;
  protocolId: string;
  providerId?: string | null;
  apiKey?: string | null;
  authMode?: AuthMode | null;
  baseUrl?: string | null;
  modelId: string;
  accountLabel?: string | null;
}

export interface ProviderConnection {
  id: string;
  name: string;
  protocolId: string;
  providerId: string;
  authMode: AuthMode;
  baseUrl?: string;
  secretRef: string;
  modelId: string;
  accountLabel?: string;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
}

export type ProtocolFamily = "open_ai_compatible" | "anthropic" | "custom";

export interface ProviderDescriptor {
  id: string;
  displayName: string;
  protocolFamily: ProtocolFamily;
  supportedAuthModes: AuthMode[];
  configurableBaseUrl: boolean;
  isCliBacked: boolean;
}

export interface ConnectionTestResult {
  success: boolean;
  error?: string;
}

export interface UpdateProviderConnectionRequest {
  id: string;
  name: string;
  protocolId: string;
  providerId?: string | null;
  apiKey?: string | null;
  authMode?: AuthMode | null;
  baseUrl?: string | null;
  modelId: string;
  accountLabel?: string | null;
  enabled: boolean;
}

export interface AddSkillSourceRequest {
  name: string;
  kind?: string | null;
  path?: string | null;
  uri?: string | null;
  reference?: string | null;
}

export interface LocalSkillSource {
  kind: "local";
  path: string;
}

export interface GitSkillSource {
  kind: "git";
  uri: string;
  reference?: string;
  local_path?: string;
}

export type SkillSourceKind =
  | LocalSkillSource
  | GitSkillSource;

export interface SkillSourceConfig {
  id: string;
  name: string;
  enabled: boolean;
  source: SkillSourceKind;
  createdAt: string;
  updatedAt: string;
}

export interface SetSkillSourceEnabledRequest {
  id: string;
  enabled: boolean;
}

export interface SkillSourceView {
  id: string;
  name: string;
  enabled: boolean;
  source: SkillSourceKind;
  createdAt: string;
  updatedAt: string;
  managedKind: string | null;
  readOnly: boolean;
}

export interface SkillRecord {
  id: string;
  name: string;
  description: string;
  sourceId: string;
  sourceName: string;
  sourcePath: string;
  content: string;
}

export interface SkillSourceSyncResult {
  sourceId: string;
  sourceName: string;
  ok: boolean;
  message: string | null;
  skillCount: number;
}

export interface SkillsCatalog {
  sources: SkillSourceView[];
  skills: SkillRecord[];
  diagnostics: SkillSourceSyncResult[];
}

export interface StartMcpOAuthLoginRequest {
  serverId?: string | null;
  name: string;
  enabled?: boolean;
  url: string;
  scopes?: string[];
  clientId?: string | null;
  clientSecret?: string | null;
  clientMetadataUrl?: string | null;
}

export interface McpOAuthLogin {
  loginId: string;
  serverId: string;
  authorizationUrl: string;
  expiresAt: string;
}

export interface DenyPathGrant {
  kind: "deny";
}

export interface AllowOncePathGrant {
  kind: "allowOnce";
  path: string;
  access: FilesystemPathAccess;
}

export type DecisionScope = "agent";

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

export interface AllowOnceSegment {
  kind: "allowOnce";
}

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

export interface UpdateMcpServerRequest {
  id: string;
  name: string;
  enabled: boolean;
  transport: McpServerTransport;
  auth?: McpServerAuthRequest;
}

export interface WorkspaceTaskActionRequest {
  workspaceId: string;
  taskId: string;
}

export interface WorkspaceCopyPathRequest {
  sourceWorkspaceId: string;
  path: string;
  destWorkspaceId: string;
}

export interface WorkspaceAgentCreateRequest {
  workspaceId: string;
  name: string;
  description?: string;
  selectedSkillIds?: string[];
  selectedMcpServerIds?: string[];
  providerConnectionIds?: string[];
  execution?: ExecutionCapabilityConfig;
  enabled?: boolean;
  id?: string | null;
}

export interface WorkspaceAgentView {
  id: string;
  workspaceId: string;
  name: string;
  description: string;
  selectedSkillIds: string[];
  selectedMcpServerIds: string[];
  providerConnectionIds: string[];
  execution: ExecutionCapabilityConfig;
  enabled: boolean;
  isDefault: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface WorkspaceDeletePathRequest {
  workspaceId: string;
  path: string;
}

export interface WorkspaceDownloadRequest {
  workspaceId: string;
  path: string;
  destination: string;
}

export interface WorkspaceForkRequest {
  workspaceId: string;
  title?: string | null;
  prompt?: string | null;
}

export interface SessionWithProvider {
  session: AssistantSession;
  providerConnectionId?: string;
}

export interface WorkspaceSnapshotOptions {
  includeSessionPayload?: boolean | null;
  includeFiles?: boolean | null;
}

export interface WorkspaceAgentAssignment {
  id: string;
  workspaceId: string;
  agentDefinitionId: string;
  displayName: string;
  role: string;
  enabled: boolean;
  isDefault: boolean;
  agentName?: string;
  agentDescription?: string;
  providerConnectionIds: string[];
  skillIds: string[];
  selectedMcpServerIds: string[];
  execution: ExecutionCapabilityConfig;
  createdAt: number;
  updatedAt: number;
}

export interface WorkspaceTaskView {
  id: string;
  workspaceId: string;
  createdByWorkspaceAgentId?: string;
  createdByDisplayName?: string;
  assignedToWorkspaceAgentId: string;
  assignedAgentDefinitionId: string;
  assignedAgentDisplayName: string;
  title: string;
  instructions: string;
  status: WorkspaceTaskStatus;
  resultSummary?: string;
  error?: string;
  sessionId?: string;
  runId?: string;
  createdAt: number;
  updatedAt: number;
  completedAt?: number;
  attentionAcknowledgedAt?: number;
  userResponse?: string;
  userResponseAt?: number;
  runErrorKind?: ErrorKind;
  runNotices?: RunNotice[];
}

export interface WorkspaceArtifact {
  path: string;
  relativePath: string;
  name: string;
  viewer: string;
  size?: number;
  updatedAt?: number;
  preview?: string;
}

export interface PendingAskUserQuestion {
  pendingId: string;
  question: string;
  options: AskUserOption[];
  multiSelect: boolean;
  extraContext: string | null;
}

export interface IntervalSchedule {
  type: "interval";
  intervalMinutes: number;
}

export interface CronSchedule {
  type: "cron";
  expression: string;
  timezone: string;
}

export type ScheduleKind =
  | IntervalSchedule
  | CronSchedule;

export interface WorkspaceSnapshot {
  workspaceId: string;
  kind: string;
  title: string;
  agentId?: string;
  assignedAgents: WorkspaceAgentAssignment[];
  tasks: WorkspaceTaskView[];
  defaultWorkspaceAgentId?: string;
  rootPath?: string;
  providerConnectionIds: string[];
  providerConnectionNames: string[];
  selectedMcpServerIds: string[];
  disabledMcpServerIds: string[];
  session?: AssistantSession;
  messages: AssistantMessage[];
  runs: AssistantRun[];
  toolCalls: AssistantToolCall[];
  memories: WorkspaceArtifact[];
  artifacts: WorkspaceArtifact[];
  artifactCount: number;
  artifactCountCapped: boolean;
  artifactLatestModifiedAt: number;
  queuedMessageIds: string[];
  pendingAskUser?: PendingAskUserQuestion;
  enabled?: boolean;
  scheduleEnabled: boolean;
  schedulePaused: boolean;
  scheduleKind?: ScheduleKind;
  nextRunInSeconds?: number;
}

export interface WorkspaceBroken {
  path: string;
  error: string;
  kind: string;
}

export interface WorkspaceListItem {
  id: string;
  kind: string;
  title: string;
  agentId?: string;
  enabled: boolean;
  messageCount: number;
  runningTaskCount: number;
  blockedTaskCount: number;
  failedTaskCount: number;
  attentionTaskCount: number;
  latestAttentionTaskId?: string;
  latestAttentionTaskTitle?: string;
  latestAttentionTaskStatus?: string;
  latestAttentionTaskSummary?: string;
  latestAttentionTaskUpdatedAt?: number;
  scheduleEnabled: boolean;
  schedulePaused: boolean;
  scheduleKind?: ScheduleKind;
  nextRunInSeconds?: number;
  unread: boolean;
  starred: boolean;
  updatedAt: number;
  broken?: WorkspaceBroken;
}

export interface WorkspaceListDirRequest {
  workspaceId: string;
  path?: string | null;
}

export interface WorkspaceDirEntry {
  path: string;
  name: string;
  kind: string;
  viewer?: string;
  size?: number;
  updatedAt?: number;
  childCount?: number;
}

export interface WorkspaceMovePathRequest {
  workspaceId: string;
  path: string;
  destDirPath: string;
}

export interface WorkspaceReadFileRequest {
  workspaceId: string;
  path: string;
}

export interface FileTextContent {
  path: string;
  viewer: string;
  content: string;
  truncated?: boolean;
}

export interface FileBase64Content {
  path: string;
  mime: string;
  base64: string;
}

export interface WorkspaceSearchArtifactsRequest {
  workspaceId: string;
  query: string;
}

export interface WorkspaceAgentEnabledRequest {
  workspaceId: string;
  agentId: string;
  enabled: boolean;
}

export interface WorkspaceStoreImageRequest {
  workspaceId: string;
  dataBase64: string;
  mediaType: string;
  filename?: string | null;
}

export interface WorkspaceAgentUpdateRequest {
  workspaceId: string;
  agentId: string;
  name: string;
  description: string;
  selectedSkillIds: string[];
  selectedMcpServerIds: string[];
  providerConnectionIds: string[];
  execution: ExecutionCapabilityConfig;
  enabled: boolean;
}

export interface WorkspaceUpdateMcpRequest {
  workspaceId: string;
  mcpServerIds: string[];
  disabledMcpServerIds?: string[];
}

export interface WorkspaceWriteFileRequest {
  workspaceId: string;
  path: string;
  content: string;
}

/** The native commands: name → arguments as sent → result. */
export interface CommandTable {
  agent_templates_list: [None, AgentTemplateView[]];
  app_version_detail: [None, string];
  assistant_cancel_compaction: [{ sessionId: string }, boolean];
  assistant_cancel_run: [{ runId: string }, AssistantRun];
  assistant_compact_session: [{ sessionId: string; connectionId: string }, CompactSessionResult];
  assistant_compaction_state: [{ sessionId: string }, CompactionState];
  assistant_connection_supports_images: [{ connectionId: string }, boolean];
  assistant_create_session: [{ request: CreateAssistantSessionRequest }, AssistantSession];
  assistant_delete_queued_message: [{ sessionId: string; messageId: string }, null];
  assistant_delete_session: [{ sessionId: string }, boolean];
  assistant_edit_queued_message: [{ sessionId: string; messageId: string; text: string }, null];
  assistant_get_session: [{ sessionId: string }, AssistantSession | null];
  assistant_list_runs: [{ sessionId: string }, AssistantRun[]];
  assistant_list_sessions: [None, AssistantSession[]];
  assistant_list_tool_calls: [{ request: ListToolCallsRequest }, AssistantToolCall[]];
  assistant_load_session_messages: [{ sessionId: string }, AssistantMessage[]];
  assistant_load_session_messages_page: [{ request: LoadSessionMessagesPageRequest }, MessagePage];
  assistant_retry_run: [{ runId: string; connectionId: string }, AssistantRun];
  assistant_send_message: [{ sessionId: string; message: string; connectionId: string; images?: ContentPart[] | null }, SendMessageResult];
  assistant_submit_user_input: [{ request: AssistantSubmitUserInputRequest }, null];
  cancel_mcp_oauth_login: [{ loginId: string }, null];
  check_for_app_update: [None, AppUpdateStatus];
  clear_ai_provider: [None, null];
  create_mcp_server: [{ request: CreateMcpServerRequest }, McpServerView];
  delete_mcp_server: [{ id: string }, null];
  disconnect_mcp_oauth: [{ id: string }, McpServerView];
  finish_mcp_oauth_login: [{ loginId: string }, McpServerView];
  get_ai_provider: [None, AiProviderStatus];
  get_app_update_status: [None, AppUpdateStatus];
  get_available_ai_providers: [None, AiProviderDetection[]];
  get_mcp_server: [{ id: string }, McpServerView | null];
  get_mcp_server_catalog: [None, McpCatalogEntry[]];
  get_mcp_servers: [None, McpServerView[]];
  get_provider_models: [{ providerType: string }, ModelOption[]];
  get_scheduler_paused: [None, boolean];
  get_system_apps_settings: [None, SystemAppsConfig];
  install_app_update: [{ onEvent: Channel<UpdateDownloadEvent> }, null];
  list_pending_ask_user_counts: [None, Record<string, number>];
  list_pending_path_grant_counts: [None, Record<string, number>];
  list_pending_path_grant_requests: [{ workspaceId: string }, PathGrantRequest[]];
  list_pending_permission_counts: [None, Record<string, number>];
  list_pending_permission_requests: [{ workspaceId: string }, PermissionRequest[]];
  open_workspace_path: [{ workspaceId?: string | null; relPath?: string | null; target: string }, null];
  provider_catalog_list: [None, ProviderCatalogEntry[]];
  provider_catalog_probe_models: [{ request: ProbeModelsRequest }, ProviderModel[]];
  provider_connection_create: [{ request: CreateProviderConnectionRequest }, ProviderConnection];
  provider_connection_delete: [{ id: string }, boolean];
  provider_connection_get: [{ id: string }, ProviderConnection | null];
  provider_connection_list: [None, ProviderConnection[]];
  provider_connection_list_available: [None, ProviderDescriptor[]];
  provider_connection_list_models: [{ id: string }, ProviderModel[]];
  provider_connection_secret_hint: [{ id: string }, string | null];
  provider_connection_test: [{ id: string }, ConnectionTestResult];
  provider_connection_update: [{ request: UpdateProviderConnectionRequest }, ProviderConnection];
  provider_descriptor_models: [{ providerId: string }, ProviderModel[]];
  retry_mcp_server: [{ id: string }, McpServerView];
  set_ai_provider: [{ provider: AiProvider }, AiProviderDetection];
  set_scheduler_paused: [{ paused: boolean }, null];
  set_system_apps_settings: [{ settings: SystemAppsConfig }, null];
  skill_source_add: [{ request: AddSkillSourceRequest }, SkillSourceConfig];
  skill_source_delete: [{ id: string }, null];
  skill_source_refresh: [{ id: string }, SkillSourceConfig];
  skill_source_set_enabled: [{ request: SetSkillSourceEnabledRequest }, SkillSourceConfig];
  skill_sources_list: [None, SkillSourceView[]];
  skills_catalog: [None, SkillsCatalog];
  skills_list: [None, SkillRecord[]];
  start_mcp_oauth_login: [{ request: StartMcpOAuthLoginRequest }, McpOAuthLogin];
  submit_path_grant_decision: [{ requestId: string; decision: PathGrantDecision }, null];
  submit_permission_decision: [{ requestId: string; decisions: SegmentDecision[] }, null];
  system_apps_detect: [None, { [key: string]: JsonValue }];
  terminal_close: [{ sessionId: string }, null];
  terminal_open: [{ workspaceId?: string | null; cwd?: string | null; cols: number; rows: number; onEvent: Channel<TerminalEvent> }, string];
  terminal_resize: [{ sessionId: string; cols: number; rows: number }, null];
  terminal_write: [{ sessionId: string; data: string }, null];
  update_mcp_server: [{ request: UpdateMcpServerRequest }, McpServerView];
  validate_ai_provider: [{ provider: AiProvider }, AiProviderDetection];
  workspace_acknowledge_task: [{ request: WorkspaceTaskActionRequest }, null];
  workspace_agent_default_execution: [None, ExecutionCapabilityConfig];
  workspace_copy_path: [{ request: WorkspaceCopyPathRequest }, string];
  workspace_create: [{ title?: string | null }, string];
  workspace_create_agent: [{ request: WorkspaceAgentCreateRequest }, WorkspaceAgentView];
  workspace_delete: [{ workspaceId: string }, null];
  workspace_delete_agent: [{ workspaceId: string; agentId: string }, null];
  workspace_delete_path: [{ request: WorkspaceDeletePathRequest }, null];
  workspace_download_file: [{ request: WorkspaceDownloadRequest }, string];
  workspace_fork: [{ request: WorkspaceForkRequest }, string];
  workspace_get_agent: [{ workspaceId: string; agentId: string }, WorkspaceAgentView | null];
  workspace_get_or_create_session: [{ workspaceId?: string | null }, SessionWithProvider];
  workspace_get_snapshot: [{ workspaceId?: string | null; options?: WorkspaceSnapshotOptions | null }, WorkspaceSnapshot];
  workspace_host_timezone: [None, string];
  workspace_import_files: [{ workspaceId?: string | null; sourcePaths: string[]; destRelPath?: string | null }, string[]];
  workspace_list: [None, WorkspaceListItem[]];
  workspace_list_agents: [{ workspaceId: string }, WorkspaceAgentAssignment[]];
  workspace_list_dir: [{ request: WorkspaceListDirRequest }, WorkspaceDirEntry[]];
  workspace_mark_opened: [{ workspaceId: string }, null];
  workspace_move_path: [{ request: WorkspaceMovePathRequest }, string];
  workspace_pick_and_store_image: [{ workspaceId: string }, ContentPart | null];
  workspace_preview_schedule: [{ kind: ScheduleKind; count?: number | null }, number[]];
  workspace_read_file: [{ request: WorkspaceReadFileRequest }, FileTextContent];
  workspace_read_file_base64: [{ request: WorkspaceReadFileRequest }, FileBase64Content];
  workspace_run_now: [{ workspaceId: string }, null];
  workspace_search_artifacts: [{ request: WorkspaceSearchArtifactsRequest }, WorkspaceArtifact[]];
  workspace_set_agent_enabled: [{ request: WorkspaceAgentEnabledRequest }, WorkspaceAgentView];
  workspace_set_default_agent: [{ workspaceId: string; workspaceAgentId: string }, null];
  workspace_set_provider: [{ workspaceId: string; providerConnectionId: string }, null];
  workspace_set_schedule: [{ workspaceId: string; kind?: ScheduleKind | null }, null];
  workspace_set_schedule_paused: [{ workspaceId: string; paused: boolean }, null];
  workspace_set_starred: [{ workspaceId: string; starred: boolean }, null];
  workspace_set_title: [{ workspaceId: string; title: string }, null];
  workspace_store_image: [{ request: WorkspaceStoreImageRequest }, ContentPart];
  workspace_update_agent: [{ request: WorkspaceAgentUpdateRequest }, WorkspaceAgentView];
  workspace_update_session_mcp: [{ request: WorkspaceUpdateMcpRequest }, null];
  workspace_write_file: [{ request: WorkspaceWriteFileRequest }, string];
}

/** The built-in tools' names, in catalogue order. */
export const BUILTIN_TOOL_NAMES = ["workspace_listAgents", "workspace_assignTask", "workspace_getTaskResult", "ask_user", "fs_list", "fs_glob", "fs_read", "fs_write", "fs_request_grant", "bash_exec", "web_search", "web_fetch", "history_query"] as const;
export type BuiltinToolName = (typeof BUILTIN_TOOL_NAMES)[number];

/** A server's tool is named MCP_TOOL_PREFIX + server + MCP_TOOL_SEPARATOR + tool. */
export const MCP_TOOL_PREFIX = "mcp__";
export const MCP_TOOL_SEPARATOR = "__";
