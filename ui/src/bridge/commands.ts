// One typed function per native command, mirroring the native command table.
import { Channel, invoke } from "./transport";
import { withContext } from "./errors";
import type {
  AppUpdateStatus,
  AssistantMessageCursor,
  AssistantRun,
  AssistantSession,
  AssistantToolCall,
  CompactSessionResult,
  ConnectionTestResult,
  ExecutionCapabilityConfig,
  ImagePart,
  JsonObject,
  JsonValue,
  McpServerView,
  MessagePage,
  ModelChoice,
  PathGrantDecision,
  PathGrantRequest,
  PermissionRequest,
  ProbeModelsRequest,
  ProviderCatalogEntry,
  ProviderConnection,
  ProviderConnectionRequest,
  ProviderConnectionUpdateRequest,
  ProviderDescriptor,
  ScheduleKind,
  SegmentDecision,
  SendMessageResult,
  SkillRecord,
  TerminalEvent,
  WorkspaceArtifact,
  WorkspaceDirEntry,
  WorkspaceFileBase64,
  WorkspaceFileText,
  WorkspaceListItem,
  WorkspaceSessionResult,
  WorkspaceSnapshot,
  WorkspaceSnapshotOptions,
  UpdateDownloadEvent,
} from "./types";

type Req<T> = { request: T };
type None = Record<string, never>;

/** The 109 native commands: name → arguments as sent → result. */
export interface CommandTable {
  agent_templates_list: [None, JsonObject[]];
  app_version_detail: [None, string];
  assistant_cancel_run: [{ runId: string }, AssistantRun];
  assistant_compact_session: [{ sessionId: string; connectionId: string }, CompactSessionResult];
  assistant_connection_supports_images: [{ connectionId: string }, boolean];
  assistant_create_session: [Req<JsonObject>, AssistantSession];
  assistant_delete_queued_message: [{ sessionId: string; messageId: string }, JsonValue];
  assistant_delete_session: [{ sessionId: string }, JsonValue];
  assistant_edit_queued_message: [{ sessionId: string; messageId: string; text: string }, JsonValue];
  assistant_get_session: [{ sessionId: string }, AssistantSession | null];
  assistant_list_runs: [{ sessionId: string }, AssistantRun[]];
  assistant_list_sessions: [None, AssistantSession[]];
  assistant_list_tool_calls: [Req<JsonObject>, AssistantToolCall[]];
  assistant_load_session_messages: [{ sessionId: string }, MessagePage["messages"]];
  assistant_load_session_messages_page: [
    Req<{ sessionId: string; before: AssistantMessageCursor | null; limit: number | null; includeAncestors: boolean }>,
    MessagePage,
  ];
  assistant_retry_run: [{ runId: string; connectionId: string }, AssistantRun];
  assistant_send_message: [
    { sessionId: string; message: string; connectionId: string; images: ImagePart[] },
    SendMessageResult,
  ];
  assistant_submit_user_input: [
    Req<{
      pendingId: string;
      answer: string;
      selectedOptionIndex: number | null;
      selectedOptionIndexes: number[] | null;
    }>,
    JsonValue,
  ];
  cancel_mcp_oauth_login: [{ loginId: string }, JsonValue];
  check_for_app_update: [None, AppUpdateStatus];
  clear_ai_provider: [None, null];
  create_mcp_server: [Req<JsonObject>, McpServerView];
  delete_mcp_server: [{ id: string }, JsonValue];
  disconnect_mcp_oauth: [{ id: string }, McpServerView];
  finish_mcp_oauth_login: [{ loginId: string }, McpServerView];
  get_ai_provider: [None, JsonObject];
  get_app_update_status: [None, AppUpdateStatus];
  get_available_ai_providers: [None, JsonObject[]];
  get_mcp_server: [{ id: string }, McpServerView | null];
  get_mcp_server_catalog: [None, JsonObject[]];
  get_mcp_servers: [None, McpServerView[]];
  get_provider_models: [{ providerType: string }, ModelChoice[]];
  get_scheduler_paused: [None, boolean];
  get_system_apps_settings: [None, JsonObject];
  install_app_update: [{ onEvent: Channel<UpdateDownloadEvent> }, null];
  list_pending_ask_user_counts: [None, Record<string, number>];
  list_pending_path_grant_counts: [None, Record<string, number>];
  list_pending_path_grant_requests: [{ workspaceId: string }, PathGrantRequest[]];
  list_pending_permission_counts: [None, Record<string, number>];
  list_pending_permission_requests: [{ workspaceId: string }, PermissionRequest[]];
  open_workspace_path: [{ workspaceId: string; relPath: string | null; target: string }, null];
  provider_catalog_list: [None, ProviderCatalogEntry[]];
  provider_catalog_probe_models: [Req<ProbeModelsRequest>, ModelChoice[]];
  provider_connection_create: [Req<ProviderConnectionRequest>, ProviderConnection];
  provider_connection_delete: [{ id: string }, JsonValue];
  provider_connection_get: [{ id: string }, ProviderConnection];
  provider_connection_list: [None, ProviderConnection[]];
  provider_connection_list_available: [None, ProviderDescriptor[]];
  provider_connection_list_models: [{ id: string }, ModelChoice[]];
  provider_connection_secret_hint: [{ id: string }, string | null];
  provider_connection_test: [{ id: string }, ConnectionTestResult];
  provider_connection_update: [Req<ProviderConnectionUpdateRequest>, ProviderConnection];
  provider_descriptor_models: [{ providerId: string }, ModelChoice[]];
  retry_mcp_server: [{ id: string }, McpServerView];
  set_ai_provider: [{ provider: JsonValue }, JsonObject];
  set_scheduler_paused: [{ paused: boolean }, JsonValue];
  set_system_apps_settings: [{ settings: JsonObject }, null];
  skill_source_add: [Req<JsonObject>, JsonObject];
  skill_source_delete: [{ id: string }, JsonValue];
  skill_source_refresh: [{ id: string }, JsonObject];
  skill_source_set_enabled: [Req<{ id: string; enabled: boolean }>, JsonObject];
  skill_sources_list: [None, JsonObject[]];
  skills_catalog: [None, JsonObject];
  skills_list: [None, SkillRecord[]];
  start_mcp_oauth_login: [Req<JsonObject>, JsonObject];
  submit_path_grant_decision: [{ requestId: string; decision: PathGrantDecision }, JsonValue];
  submit_permission_decision: [{ requestId: string; decisions: SegmentDecision[] }, JsonValue];
  system_apps_detect: [None, JsonObject];
  terminal_close: [{ sessionId: string }, JsonValue];
  terminal_open: [
    { workspaceId: string | null; cwd: string | null; cols: number; rows: number; onEvent: Channel<TerminalEvent> },
    string,
  ];
  terminal_resize: [{ sessionId: string; cols: number; rows: number }, JsonValue];
  terminal_write: [{ sessionId: string; data: string }, JsonValue];
  update_mcp_server: [Req<JsonObject>, McpServerView];
  validate_ai_provider: [{ provider: JsonValue }, JsonObject];
  workspace_acknowledge_task: [Req<{ workspaceId: string; taskId: string }>, JsonValue];
  workspace_agent_default_execution: [None, ExecutionCapabilityConfig];
  workspace_copy_path: [Req<{ sourceWorkspaceId: string; path: string; destWorkspaceId: string }>, JsonValue];
  workspace_create: [{ title: null }, string];
  workspace_create_agent: [Req<JsonObject>, JsonValue];
  workspace_delete: [{ workspaceId: string }, JsonValue];
  workspace_delete_agent: [{ workspaceId: string; agentId: string }, JsonValue];
  workspace_delete_path: [Req<{ workspaceId: string; path: string }>, JsonValue];
  workspace_download_file: [Req<{ workspaceId: string; path: string; destination: string }>, JsonValue];
  workspace_fork: [Req<{ workspaceId: string; prompt: string | null; title: null }>, string];
  workspace_get_agent: [{ workspaceId: string; agentId: string }, JsonObject];
  workspace_get_or_create_session: [{ workspaceId: string }, WorkspaceSessionResult];
  workspace_get_snapshot: [{ workspaceId: string; options: WorkspaceSnapshotOptions | null }, WorkspaceSnapshot];
  workspace_host_timezone: [None, string];
  workspace_import_files: [{ workspaceId: string; sourcePaths: string[]; destRelPath: null }, JsonValue];
  workspace_list: [None, WorkspaceListItem[]];
  workspace_list_agents: [{ workspaceId: string }, JsonObject[]];
  workspace_list_dir: [Req<{ workspaceId: string; path: string | null }>, WorkspaceDirEntry[]];
  workspace_mark_opened: [{ workspaceId: string }, JsonValue];
  workspace_move_path: [Req<{ workspaceId: string; path: string; destDirPath: string }>, JsonValue];
  workspace_pick_and_store_image: [{ workspaceId: string }, ImagePart | null];
  workspace_preview_schedule: [{ kind: ScheduleKind; count?: number }, number[]];
  workspace_read_file: [Req<{ workspaceId: string; path: string }>, WorkspaceFileText];
  workspace_read_file_base64: [Req<{ workspaceId: string; path: string }>, WorkspaceFileBase64];
  workspace_run_now: [{ workspaceId: string }, JsonValue];
  workspace_search_artifacts: [Req<{ workspaceId: string; query: string }>, WorkspaceArtifact[]];
  workspace_set_agent_enabled: [Req<JsonObject>, JsonValue];
  workspace_set_default_agent: [{ workspaceId: string; workspaceAgentId: string }, JsonValue];
  workspace_set_provider: [{ workspaceId: string; providerConnectionId: string }, JsonValue];
  workspace_set_schedule: [{ workspaceId: string; kind: ScheduleKind | null }, JsonValue];
  workspace_set_schedule_paused: [{ workspaceId: string; paused: boolean }, JsonValue];
  workspace_set_starred: [{ workspaceId: string; starred: boolean }, JsonValue];
  workspace_set_title: [{ workspaceId: string; title: string }, JsonValue];
  workspace_store_image: [
    Req<{ workspaceId: string; dataBase64: string; mediaType: string; filename: string | null }>,
    ImagePart,
  ];
  workspace_update_agent: [Req<JsonObject>, JsonValue];
  workspace_update_session_mcp: [
    Req<{ workspaceId: string; mcpServerIds: string[]; disabledMcpServerIds: string[] }>,
    JsonValue,
  ];
  workspace_write_file: [Req<JsonObject>, JsonValue];
}

/** Framework plugin commands, served as plain commands under these names. */
export interface PluginCommandTable {
  "plugin:opener|open_url": [{ url: string; with?: string | null }, null];
  "plugin:dialog|open": [{ options: { multiple?: boolean; directory?: boolean; title?: string } }, string | string[] | null];
  "plugin:dialog|save": [{ options: { defaultPath?: string } }, string | null];
  "plugin:clipboard-manager|read_image": [None, number];
  "plugin:image|rgba": [{ rid: number }, number[] | Uint8Array];
  "plugin:image|size": [{ rid: number }, { width: number; height: number }];
  "plugin:resources|close": [{ rid: number }, null];
  // The window and application queries the capability grant allows.
  "plugin:window|title": [None, string];
  "plugin:window|inner_size": [None, { width: number; height: number }];
  "plugin:window|outer_size": [None, { width: number; height: number }];
  "plugin:window|scale_factor": [None, number];
  "plugin:window|is_always_on_top": [None, boolean];
  "plugin:window|is_closable": [None, boolean];
  "plugin:window|is_decorated": [None, boolean];
  "plugin:window|is_enabled": [None, boolean];
  "plugin:window|is_focused": [None, boolean];
  "plugin:window|is_fullscreen": [None, boolean];
  "plugin:window|is_maximizable": [None, boolean];
  "plugin:window|is_maximized": [None, boolean];
  "plugin:window|is_minimizable": [None, boolean];
  "plugin:window|is_minimized": [None, boolean];
  "plugin:window|is_resizable": [None, boolean];
  "plugin:window|is_visible": [None, boolean];
  "plugin:app|name": [None, string];
  "plugin:app|version": [None, string];
  "plugin:app|identifier": [None, string];
  "plugin:app|bundle_type": [None, string | null];
  "plugin:opener|reveal_item_in_dir": [{ paths: string[] }, null];
}

export type CommandName = keyof CommandTable;
type AnyTable = CommandTable & PluginCommandTable;

export function call<K extends keyof AnyTable>(name: K, args: AnyTable[K][0]): Promise<AnyTable[K][1]> {
  return invoke<AnyTable[K][1]>(name, args as Record<string, unknown>);
}

const none = {} as None;

// Views that answer one signal together (a run ended, a list changed) ask for the same read
// in the same turn of the page's work: they share one request. An ask made later, which may
// follow a change, gets a request of its own.
const sameTurn = new Map<string, Promise<unknown>>();
function sharedRead<K extends keyof AnyTable>(name: K, args: AnyTable[K][0]): Promise<AnyTable[K][1]> {
  const key = `${name} ${JSON.stringify(args)}`;
  let pending = sameTurn.get(key) as Promise<AnyTable[K][1]> | undefined;
  if (!pending) {
    pending = call(name, args);
    sameTurn.set(key, pending);
    queueMicrotask(() => sameTurn.delete(key));
  }
  return pending;
}

// ---- assistant sessions

export const assistantGetSession = (sessionId: string) => call("assistant_get_session", { sessionId });
export const assistantDeleteSession = (sessionId: string) => call("assistant_delete_session", { sessionId });
export const assistantLoadSessionMessagesPage = (opts: {
  sessionId: string;
  before?: AssistantMessageCursor | null;
  limit?: number | null;
  includeAncestors?: boolean;
}) =>
  call("assistant_load_session_messages_page", {
    request: {
      sessionId: opts.sessionId,
      before: opts.before ?? null,
      limit: opts.limit ?? null,
      includeAncestors: opts.includeAncestors ?? true,
    },
  });
export const assistantSendMessage = (sessionId: string, message: string, connectionId: string, images: ImagePart[] = []) =>
  call("assistant_send_message", { sessionId, message, connectionId, images });
export const assistantConnectionSupportsImages = (connectionId: string) =>
  call("assistant_connection_supports_images", { connectionId });
export const assistantCompactSession = (sessionId: string, connectionId: string) =>
  call("assistant_compact_session", { sessionId, connectionId });
export const assistantDeleteQueuedMessage = (sessionId: string, messageId: string) =>
  call("assistant_delete_queued_message", { sessionId, messageId });
export const assistantEditQueuedMessage = (sessionId: string, messageId: string, text: string) =>
  call("assistant_edit_queued_message", { sessionId, messageId, text });
export const assistantListRuns = (sessionId: string) => call("assistant_list_runs", { sessionId });
export const assistantCancelRun = (runId: string) => call("assistant_cancel_run", { runId });
export const assistantSubmitUserInput = (request: CommandTable["assistant_submit_user_input"][0]["request"]) =>
  call("assistant_submit_user_input", { request });

// ---- provider connections

export const providerConnectionList = () => sharedRead("provider_connection_list", none);
export const providerConnectionSecretHint = (id: string) => call("provider_connection_secret_hint", { id });
export const providerConnectionCreate = (request: ProviderConnectionRequest) =>
  call("provider_connection_create", { request });
export const providerConnectionUpdate = (request: ProviderConnectionUpdateRequest) =>
  call("provider_connection_update", { request });
export const providerConnectionDelete = (id: string) => call("provider_connection_delete", { id });
export const providerDescriptorModels = (providerId: string) => call("provider_descriptor_models", { providerId });
export const providerConnectionTest = (id: string) => call("provider_connection_test", { id });
export const providerConnectionListAvailable = () => call("provider_connection_list_available", none);
export const providerCatalogList = () => call("provider_catalog_list", none);
export const getAvailableAiProviders = () => call("get_available_ai_providers", none);
export const providerCatalogProbeModels = (request: ProbeModelsRequest) =>
  call("provider_catalog_probe_models", { request });

// ---- workspaces, files and the scheduler switch

export const workspaceList = () => call("workspace_list", none);
export const workspaceCreate = () => call("workspace_create", { title: null });
export const workspaceFork = (workspaceId: string, prompt?: string | null) =>
  call("workspace_fork", { request: { workspaceId, prompt: prompt ? prompt : null, title: null } });
export const workspaceDelete = (workspaceId: string) => call("workspace_delete", { workspaceId });
export const workspaceGetSnapshot = (workspaceId?: string, options?: WorkspaceSnapshotOptions | null) =>
  call("workspace_get_snapshot", { workspaceId: workspaceId || "default", options: options ?? null });
export const workspaceGetOrCreateSession = (workspaceId?: string) =>
  call("workspace_get_or_create_session", { workspaceId: workspaceId || "default" });
export const workspaceMarkOpened = (workspaceId: string) => call("workspace_mark_opened", { workspaceId });
export const workspaceSetTitle = (workspaceId: string, title: string) => call("workspace_set_title", { workspaceId, title });
export const workspaceSetStarred = (workspaceId: string, starred: boolean) =>
  call("workspace_set_starred", { workspaceId, starred });
export const workspaceSetProvider = (workspaceId: string, providerConnectionId: string) =>
  call("workspace_set_provider", { workspaceId, providerConnectionId });
export const workspaceUpdateSessionMcp = (workspaceId: string, mcpServerIds: string[], disabledMcpServerIds: string[] = []) =>
  call("workspace_update_session_mcp", { request: { workspaceId, mcpServerIds, disabledMcpServerIds } });
export const workspaceRunNow = (workspaceId: string) => call("workspace_run_now", { workspaceId });
export const workspaceSetSchedule = (workspaceId: string, kind: ScheduleKind | null) =>
  call("workspace_set_schedule", { workspaceId, kind });
export const workspacePreviewSchedule = (kind: ScheduleKind, count: number) => call("workspace_preview_schedule", { kind, count });
export const workspaceHostTimezone = () => call("workspace_host_timezone", none);
export const workspaceSetSchedulePaused = (workspaceId: string, paused: boolean) =>
  call("workspace_set_schedule_paused", { workspaceId, paused });
export const getSchedulerPaused = () => call("get_scheduler_paused", none);
export const setSchedulerPaused = (paused: boolean) => call("set_scheduler_paused", { paused });
export const workspaceAcknowledgeTask = (workspaceId: string, taskId: string) =>
  call("workspace_acknowledge_task", { request: { workspaceId, taskId } });
export const workspaceListDir = (workspaceId: string, path?: string | null) =>
  call("workspace_list_dir", { request: { workspaceId, path: path ? path : null } });
export const workspaceSearchArtifacts = (workspaceId: string, query: string) =>
  call("workspace_search_artifacts", { request: { workspaceId, query } });
export const workspaceReadFile = (workspaceId: string, path: string) =>
  call("workspace_read_file", { request: { workspaceId, path } });
export const workspaceReadFileBase64 = (workspaceId: string, path: string) =>
  call("workspace_read_file_base64", { request: { workspaceId, path } });
export const workspaceStoreImage = (workspaceId: string, dataBase64: string, mediaType: string, filename?: string | null) =>
  call("workspace_store_image", { request: { workspaceId, dataBase64, mediaType, filename: filename ?? null } });
export const workspacePickAndStoreImage = (workspaceId: string) => call("workspace_pick_and_store_image", { workspaceId });
export const workspaceDeletePath = (workspaceId: string, path: string) =>
  call("workspace_delete_path", { request: { workspaceId, path } });
export const workspaceCopyPath = (sourceWorkspaceId: string, path: string, destWorkspaceId: string) =>
  call("workspace_copy_path", { request: { sourceWorkspaceId, path, destWorkspaceId } });
export const workspaceMovePath = (workspaceId: string, path: string, destDirPath: string) =>
  call("workspace_move_path", { request: { workspaceId, path, destDirPath } });
export const workspaceDownloadFile = (workspaceId: string, path: string, destination: string) =>
  call("workspace_download_file", { request: { workspaceId, path, destination } });
export const openWorkspacePath = (workspaceId: string, relPath: string | null, target: "system" | "editor" | "terminal") =>
  call("open_workspace_path", { workspaceId, relPath, target });
export const workspaceImportFiles = (workspaceId: string, sourcePaths: string[]) =>
  call("workspace_import_files", { workspaceId, sourcePaths, destRelPath: null });

// ---- workspace agents, skills and MCP servers carry a failure context

export const agentTemplatesList = () => withContext("Failed to get agent templates", call("agent_templates_list", none));
export const workspaceGetAgent = (workspaceId: string, agentId: string) =>
  withContext("Failed to load workspace agent", call("workspace_get_agent", { workspaceId, agentId }));
export const workspaceCreateAgent = (request: JsonObject) =>
  withContext("Failed to create workspace agent", call("workspace_create_agent", { request }));
export const workspaceUpdateAgent = (request: JsonObject) =>
  withContext("Failed to update workspace agent", call("workspace_update_agent", { request }));
export const workspaceDeleteAgent = (workspaceId: string, agentId: string) =>
  withContext("Failed to delete workspace agent", call("workspace_delete_agent", { workspaceId, agentId }));
export const workspaceAgentDefaultExecution = () =>
  withContext("Failed to load agent defaults", call("workspace_agent_default_execution", none));

export const skillsList = () => withContext("Failed to get skills", call("skills_list", none));
export const skillsCatalog = () => withContext("Failed to get skill catalog", call("skills_catalog", none));
export const skillSourceAdd = (request: JsonObject) => withContext("Failed to add skill source", call("skill_source_add", { request }));
export const skillSourceRefresh = (id: string) => withContext("Failed to refresh skill source", call("skill_source_refresh", { id }));
export const skillSourceSetEnabled = (id: string, enabled: boolean) =>
  withContext("Failed to update skill source", call("skill_source_set_enabled", { request: { id, enabled } }));
export const skillSourceDelete = (id: string) => withContext("Failed to delete skill source", call("skill_source_delete", { id }));

export const getMcpServers = () => withContext("Failed to get MCP servers", sharedRead("get_mcp_servers", none));
export const getMcpServerCatalog = () => withContext("Failed to get MCP server catalog", call("get_mcp_server_catalog", none));
export const createMcpServer = (request: JsonObject) => withContext("Failed to create MCP server", call("create_mcp_server", { request }));
export const updateMcpServer = (request: JsonObject) => withContext("Failed to update MCP server", call("update_mcp_server", { request }));
export const deleteMcpServer = (id: string) => withContext("Failed to delete MCP server", call("delete_mcp_server", { id }));
export const startMcpOauthLogin = (request: JsonObject) =>
  withContext("Failed to start MCP OAuth login", call("start_mcp_oauth_login", { request }));
export const finishMcpOauthLogin = (loginId: string) =>
  withContext("Failed to finish MCP OAuth login", call("finish_mcp_oauth_login", { loginId }));
export const cancelMcpOauthLogin = (loginId: string) =>
  withContext("Failed to cancel MCP OAuth login", call("cancel_mcp_oauth_login", { loginId }));
export const disconnectMcpOauth = (id: string) => withContext("Failed to disconnect MCP OAuth", call("disconnect_mcp_oauth", { id }));
/** Starts a server that failed to start again now; its view says how that went. */
export const retryMcpServer = (id: string) => withContext("Failed to retry MCP server", call("retry_mcp_server", { id }));

// ---- pending decisions

export const submitPermissionDecision = (requestId: string, decisions: SegmentDecision[]) =>
  call("submit_permission_decision", { requestId, decisions });
export const submitPathGrantDecision = (requestId: string, decision: PathGrantDecision) =>
  call("submit_path_grant_decision", { requestId, decision });
export const listPendingPermissionRequests = (workspaceId: string) => call("list_pending_permission_requests", { workspaceId });
export const listPendingPathGrantRequests = (workspaceId: string) => call("list_pending_path_grant_requests", { workspaceId });
export const listPendingPermissionCounts = () => call("list_pending_permission_counts", none);
export const listPendingPathGrantCounts = () => call("list_pending_path_grant_counts", none);
/** Workspace id → the agents' questions waiting there for an answer. */
export const listPendingAskUserCounts = () => call("list_pending_ask_user_counts", none);

// ---- application updates

export const appVersionDetail = () => call("app_version_detail", none);
export const getAppUpdateStatus = () => call("get_app_update_status", none);
export const checkForAppUpdate = () => call("check_for_app_update", none);
/** Installs with progress on a channel of its own; on success the application restarts. */
export async function installAppUpdate(onMessage: (event: UpdateDownloadEvent) => void): Promise<void> {
  // The channel closes itself on its end marker, which may come after the answer.
  const onEvent = new Channel<UpdateDownloadEvent>(onMessage);
  await call("install_app_update", { onEvent });
}

// ---- framework plugins

export const openerOpenUrl = (url: string) => call("plugin:opener|open_url", { url });
export const dialogOpen = (options: PluginCommandTable["plugin:dialog|open"][0]["options"]) => call("plugin:dialog|open", { options });
export const dialogSave = (options: { defaultPath?: string }) => call("plugin:dialog|save", { options });
export const clipboardReadImage = () => call("plugin:clipboard-manager|read_image", none);
export const imageRgba = (rid: number) => call("plugin:image|rgba", { rid });
export const imageSize = (rid: number) => call("plugin:image|size", { rid });
export const resourcesClose = (rid: number) => call("plugin:resources|close", { rid });
