// Page-wide signals between views that do not own each other, and the per-tab fork prompts.

export interface WorkspaceUiCommand {
  action: "settings" | "fork";
  workspaceId: string;
  prompt: string | null;
}

const UI_COMMAND = "vexa-workspace-ui-command";
const SCROLL_BOTTOM = "vexa-scroll-chat-bottom";
const FORK_PROMPTS_KEY = "vexa.pendingForkPrompts";

export function dispatchWorkspaceUiCommand(detail: WorkspaceUiCommand): void {
  window.dispatchEvent(new CustomEvent(UI_COMMAND, { detail }));
}

export function subscribeWorkspaceUiCommand(handler: (detail: WorkspaceUiCommand) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent).detail;
    if (!detail || typeof detail !== "object" || !detail.action || !detail.workspaceId) return;
    handler(detail as WorkspaceUiCommand);
  };
  window.addEventListener(UI_COMMAND, listener);
  return () => window.removeEventListener(UI_COMMAND, listener);
}

export function requestChatScrollToBottom(): void {
  window.dispatchEvent(new Event(SCROLL_BOTTOM));
}

export function subscribeChatScrollToBottom(handler: () => void): () => void {
  window.addEventListener(SCROLL_BOTTOM, handler);
  return () => window.removeEventListener(SCROLL_BOTTOM, handler);
}

function readForkPrompts(): Record<string, string> {
  try {
    const raw = window.sessionStorage.getItem(FORK_PROMPTS_KEY);
    if (!raw) return {};
    const parsed = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, v]) => typeof v === "string")) as Record<string, string>;
  } catch {
    return {};
  }
}

function writeForkPrompts(map: Record<string, string>): void {
  try {
    window.sessionStorage.setItem(FORK_PROMPTS_KEY, JSON.stringify(map));
  } catch {
    // storage may be full or disabled; the prompt is then simply not kept
  }
}

export function rememberForkPrompt(workspaceId: string, prompt: string): void {
  const trimmed = (prompt ?? "").trim();
  if (!workspaceId || !trimmed) return;
  writeForkPrompts({ ...readForkPrompts(), [workspaceId]: trimmed });
}

export function takeForkPrompt(workspaceId: string): string | null {
  const map = readForkPrompts();
  if (!(workspaceId in map)) return null;
  const prompt = map[workspaceId];
  delete map[workspaceId];
  writeForkPrompts(map);
  return prompt;
}

// Settings broadcasts: window events without detail unless noted.
export const OPEN_GLOBAL_SETTINGS = "open-global-settings";
export const MCP_SERVERS_CHANGED = "mcp-servers-changed";
export const PROVIDER_CONNECTIONS_CHANGED = "assistant-provider-connections-changed";
export const WORKSPACE_SETTINGS_CHANGED = "workspace-settings-changed";

export interface OpenGlobalSettingsDetail {
  tab?: string;
  providerAction?: "new" | null;
  /** An MCP server whose sign-in the MCP Servers tab starts. */
  mcpSignIn?: string | null;
}

export function openGlobalSettings(detail: OpenGlobalSettingsDetail = {}): void {
  window.dispatchEvent(new CustomEvent(OPEN_GLOBAL_SETTINGS, { detail }));
}

export function broadcast(name: string): void {
  window.dispatchEvent(new CustomEvent(name));
}
