// One typed function per native command. The table of the native commands, what each takes
// and answers, is generated from the native side (./generated/wire.ts).
import { Channel, invoke, invokeWithKind } from "./transport";
import { withContext } from "./errors";
import type { CommandTable } from "./generated/wire";
import type {
  AssistantMessageCursor,
  ImagePart,
  JsonObject,
  PathGrantDecision,
  ProbeModelsRequest,
  ProviderConnectionRequest,
  ProviderConnectionUpdateRequest,
  ScheduleKind,
  SegmentDecision,
  UpdateDownloadEvent,
  WorkspaceSnapshotOptions,
} from "./types";

type None = Record<string, never>;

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

/** A call whose caller decides on the error's kind: it rejects with a `CommandFailure`. */
export function callWithKind<K extends keyof AnyTable>(name: K, args: AnyTable[K][0]): Promise<AnyTable[K][1]> {
  return invokeWithKind<AnyTable[K][1]>(name, args as Record<string, unknown>);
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
/** Rejects with a `CommandFailure`: a stopped compaction is kind "cancelled". */
export const assistantCompactSession = (sessionId: string, connectionId: string) =>
  callWithKind("assistant_compact_session", { sessionId, connectionId });
export const assistantCancelCompaction = (sessionId: string) => call("assistant_cancel_compaction", { sessionId });
export const assistantCompactionState = (sessionId: string) => call("assistant_compaction_state", { sessionId });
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
/** Rejects with a `CommandFailure`: a workspace whose folder is gone answers "not_found". */
export const workspaceGetSnapshot = (workspaceId?: string, options?: WorkspaceSnapshotOptions | null) =>
  callWithKind("workspace_get_snapshot", { workspaceId: workspaceId || "default", options: options ?? null });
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
export const workspacePreviewSchedule = (kind: ScheduleKind, count: number) => callWithKind("workspace_preview_schedule", { kind, count });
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
// The part an image is stored as is always an image part.
export const workspaceStoreImage = (workspaceId: string, dataBase64: string, mediaType: string, filename?: string | null) =>
  call("workspace_store_image", { request: { workspaceId, dataBase64, mediaType, filename: filename ?? null } }) as Promise<ImagePart>;
export const workspacePickAndStoreImage = (workspaceId: string) =>
  call("workspace_pick_and_store_image", { workspaceId }) as Promise<ImagePart | null>;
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

// The settings forms build these requests as plain objects, which the native reader checks.
type FormRequest<K extends keyof CommandTable> = CommandTable[K][0] extends { request: infer R } ? R : never;
const formRequest = <K extends keyof CommandTable>(_name: K, request: JsonObject) => request as unknown as FormRequest<K>;

export const agentTemplatesList = () => withContext("Failed to get agent templates", call("agent_templates_list", none));
export const workspaceGetAgent = (workspaceId: string, agentId: string) =>
  withContext("Failed to load workspace agent", call("workspace_get_agent", { workspaceId, agentId }));
export const workspaceCreateAgent = (request: JsonObject) =>
  withContext("Failed to create workspace agent", call("workspace_create_agent", { request: formRequest("workspace_create_agent", request) }));
export const workspaceUpdateAgent = (request: JsonObject) =>
  withContext("Failed to update workspace agent", call("workspace_update_agent", { request: formRequest("workspace_update_agent", request) }));
export const workspaceDeleteAgent = (workspaceId: string, agentId: string) =>
  withContext("Failed to delete workspace agent", call("workspace_delete_agent", { workspaceId, agentId }));
export const workspaceAgentDefaultExecution = () =>
  withContext("Failed to load agent defaults", call("workspace_agent_default_execution", none));

export const skillsList = () => withContext("Failed to get skills", call("skills_list", none));
export const skillsCatalog = () => withContext("Failed to get skill catalog", call("skills_catalog", none));
export const skillSourceAdd = (request: JsonObject) => withContext("Failed to add skill source", call("skill_source_add", { request: formRequest("skill_source_add", request) }));
export const skillSourceRefresh = (id: string) => withContext("Failed to refresh skill source", call("skill_source_refresh", { id }));
export const skillSourceSetEnabled = (id: string, enabled: boolean) =>
  withContext("Failed to update skill source", call("skill_source_set_enabled", { request: { id, enabled } }));
export const skillSourceDelete = (id: string) => withContext("Failed to delete skill source", call("skill_source_delete", { id }));

export const getMcpServers = () => withContext("Failed to get MCP servers", sharedRead("get_mcp_servers", none));
export const getMcpServerCatalog = () => withContext("Failed to get MCP server catalog", call("get_mcp_server_catalog", none));
export const createMcpServer = (request: JsonObject) => withContext("Failed to create MCP server", call("create_mcp_server", { request: formRequest("create_mcp_server", request) }));
export const updateMcpServer = (request: JsonObject) => withContext("Failed to update MCP server", call("update_mcp_server", { request: formRequest("update_mcp_server", request) }));
export const deleteMcpServer = (id: string) => withContext("Failed to delete MCP server", call("delete_mcp_server", { id }));
export const startMcpOauthLogin = (request: JsonObject) =>
  withContext("Failed to start MCP OAuth login", call("start_mcp_oauth_login", { request: formRequest("start_mcp_oauth_login", request) }));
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
