// Pure rules of the provider connections pane.
import type { AuthMode, ModelChoice, ProviderCatalogEntry, ProviderConnection, ProviderDescriptor } from "../bridge/types";

export const CLI_BINARIES: Record<string, string> = { "claude-code": "claude", codex: "codex", opencode: "opencode" };
export const DEFAULT_BASE_URLS: Record<string, string> = {
  openai: "https://api.openai.com/v1",
  anthropic: "https://api.anthropic.com",
};
export const OPENAI_HOST_PATH = "api.openai.com/v1";
export const CUSTOM_CATALOG_IDS: Record<string, string> = { openai: "custom-openai", anthropic: "custom-anthropic" };
export const DARK_LOGO_IDS = ["anthropic", "codex", "opencode", "ollama", "lmstudio"];

export interface ProviderForm {
  id: string | null;
  name: string;
  protocolId: string;
  providerId: string;
  apiKey: string;
  baseUrl: string;
  modelId: string;
  enabled: boolean;
  authMode: AuthMode | null;
}

export const defaultForm = (): ProviderForm => ({
  id: null,
  name: "",
  protocolId: "openai",
  providerId: "openai",
  apiKey: "",
  baseUrl: "",
  modelId: "",
  enabled: true,
  authMode: null,
});

export const normaliseUrl = (url: string | null | undefined) => (url ?? "").trim().replace(/\/+$/, "").toLowerCase();

export function resolveCatalogProviderId(connection: ProviderConnection, catalog: ProviderCatalogEntry[]): string {
  const id = connection.providerId || connection.protocolId;
  const base = normaliseUrl(connection.baseUrl);
  if (id === connection.protocolId && base) {
    const hit = catalog.find((e) => e.protocolId === connection.protocolId && normaliseUrl(e.defaultBaseUrl) === base);
    if (hit) return hit.id;
  }
  const fallback = DEFAULT_BASE_URLS[connection.protocolId];
  if (id === connection.protocolId && fallback && base && base !== normaliseUrl(fallback)) {
    return CUSTOM_CATALOG_IDS[connection.protocolId] ?? id;
  }
  return id;
}

export function catalogEntryOf(connection: ProviderConnection, catalog: ProviderCatalogEntry[]): ProviderCatalogEntry | null {
  const resolved = resolveCatalogProviderId(connection, catalog);
  return catalog.find((e) => e.id === resolved) ?? catalog.find((e) => e.id === connection.providerId) ?? null;
}

export function logoPath(providerId: string, theme: "light" | "dark"): string | null {
  const id = providerId.trim();
  if (!id) return null;
  return theme === "dark" && DARK_LOGO_IDS.includes(id) ? `/provider-catalog/${id}-dark.svg` : `/provider-catalog/${id}.svg`;
}

/** The second line of a connection row: the endpoint or binary, in code style. */
export function connectionEndpointText(connection: ProviderConnection): string {
  if (connection.authMode === "subscription_login") {
    return connection.baseUrl || CLI_BINARIES[connection.protocolId] || connection.protocolId;
  }
  return connection.baseUrl || OPENAI_HOST_PATH;
}

export const isCliProtocol = (protocolId: string, descriptors: ProviderDescriptor[]) =>
  !!descriptors.find((d) => d.id === protocolId)?.isCliBacked;

export function modelChoices(probed: ModelChoice[], entry: ProviderCatalogEntry | null, cliModels: ModelChoice[], isCli: boolean) {
  if (probed.length) return probed;
  if (entry?.curatedModels?.length) return entry.curatedModels;
  if (isCli && cliModels.length) return cliModels;
  return [];
}

export const modelChoiceLabel = (m: ModelChoice) => (m.displayName && m.displayName !== m.id ? `${m.displayName} (${m.id})` : m.id);

export function validateForm(form: ProviderForm, isCli: boolean, keyRequired: boolean): string | null {
  if (!form.name.trim()) return "Connection name is required.";
  if (!isCli && !form.modelId.trim()) return "Model ID is required.";
  if (!form.id && !isCli && keyRequired && !form.apiKey.trim()) return "API key is required for new connections.";
  return null;
}

export function saveRequest(form: ProviderForm, isCli: boolean) {
  return {
    name: form.name.trim(),
    protocolId: form.protocolId,
    providerId: form.providerId || form.protocolId,
    apiKey: isCli ? null : form.apiKey.trim() || null,
    authMode: isCli ? ("subscription_login" as AuthMode) : (form.authMode ?? null),
    baseUrl: form.baseUrl.trim() || null,
    modelId: form.modelId.trim(),
    accountLabel: null,
  };
}

export function probeRequest(form: ProviderForm, editingId: string | null, entry: ProviderCatalogEntry | null) {
  return {
    protocolId: form.protocolId,
    connectionId: editingId,
    providerId: entry?.id || form.providerId || null,
    baseUrl: form.baseUrl.trim() || entry?.defaultBaseUrl || null,
    apiKey: form.apiKey.trim() || null,
  };
}

// What a custom server's Base URL looks like, by protocol: the Anthropic adapter adds /v1 itself.
const BASE_URL_EXAMPLES: Record<string, string> = { openai: "http://localhost:8000/v1", anthropic: "http://localhost:4000" };
const MODEL_EXAMPLES: Record<string, string> = { openai: "gpt-4o-mini", anthropic: "claude-sonnet-4-5" };
const SERVER_KINDS: Record<string, string> = { openai: "OpenAI-compatible", anthropic: "Anthropic-compatible" };

/** The examples the editor's fields show, from the chosen provider and, for a custom server, its protocol. */
export function formPlaceholders(form: ProviderForm, entry: ProviderCatalogEntry | null) {
  const protocol = form.protocolId === "anthropic" ? "anthropic" : "openai";
  const ownAddress = entry?.defaultBaseUrl || "";
  const curated = entry?.curatedModels?.[0]?.id;
  return {
    name: ownAddress && entry ? `e.g. Personal ${entry.displayName}` : `e.g. My ${SERVER_KINDS[protocol]} server`,
    model: `e.g. ${curated || MODEL_EXAMPLES[protocol]}`,
    baseUrl: ownAddress || `e.g. ${BASE_URL_EXAMPLES[protocol]}`,
  };
}

/**
 * Loading models needs an address: the typed Base URL, else the provider's own. A custom
 * server has none, and its key must not go to a vendor's host instead.
 */
export function probeNeedsBaseUrl(form: ProviderForm, entry: ProviderCatalogEntry | null): string | null {
  if (form.baseUrl.trim() || entry?.defaultBaseUrl) return null;
  const example = BASE_URL_EXAMPLES[form.protocolId === "anthropic" ? "anthropic" : "openai"];
  return `Enter the Base URL of your server first (for example ${example}), then load its models.`;
}

export function keyPlaceholder(editing: boolean, hint: string | null, protocolId: string): string {
  if (editing) return hint ? `••••${hint} — leave blank to keep` : "Leave blank to keep existing key";
  return protocolId === "anthropic" ? "sk-ant-..." : "sk-...";
}

// The picker's line for a CLI agent from the host detection ({provider: {type}, available}):
// whether its program was found. Unknown until the detection answers.
const DETECTION_KINDS: Record<string, string> = { claude: "claude-code", codex: "codex", opencode: "opencode" };
export function cliDetectionText(protocolId: string, detections: { provider?: { type?: string }; available?: boolean }[] | null) {
  if (!detections) return "Runs through the local CLI";
  const found = detections.find((d) => DETECTION_KINDS[d.provider?.type ?? ""] === protocolId);
  if (!found) return "Runs through the local CLI";
  const program = CLI_BINARIES[protocolId] ?? protocolId;
  return found.available ? `Installed (${program})` : "Not installed";
}
