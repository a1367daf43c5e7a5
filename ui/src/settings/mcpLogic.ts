// The MCP servers pane's logic: form state from a view, request payloads, summaries.
import type { JsonObject, McpAuthStatus, McpEnvVarView, McpServerView } from "../bridge/types";

export interface McpCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: string;
  endpointUrl: string;
  logoAsset?: string;
  suggestedScopes: string[];
  notes?: string | null;
}

export interface KeyValueRow {
  key: string;
  value: string;
  secret: boolean;
  hasSecret: boolean;
  hint: string | null;
}

export type TransportType = "stdio" | "http";
export type AuthType = "none" | "bearer_token" | "oauth";

export interface McpForm {
  name: string;
  enabled: boolean;
  transportType: TransportType;
  authType: AuthType;
  bearerToken: string;
  hasStoredToken: boolean;
  command: string;
  argsText: string;
  envRows: KeyValueRow[];
  headerRows: KeyValueRow[];
  url: string;
  scopesText: string;
  clientId: string;
  clientSecret: string;
  clientMetadataUrl: string;
}

export const newRow = (): KeyValueRow => ({ key: "", value: "", secret: false, hasSecret: false, hint: null });

export function rowFromEntry(entry: McpEnvVarView | JsonObject): KeyValueRow {
  const secret = entry.secret === true;
  return {
    key: typeof entry.key === "string" ? entry.key : "",
    value: secret ? "" : typeof entry.value === "string" ? entry.value : "",
    secret,
    hasSecret: secret,
    hint: typeof entry.hint === "string" ? entry.hint : null,
  };
}

export function emptyForm(): McpForm {
  return {
    name: "",
    enabled: true,
    transportType: "stdio",
    authType: "none",
    bearerToken: "",
    hasStoredToken: false,
    command: "",
    argsText: "",
    envRows: [],
    headerRows: [],
    url: "",
    scopesText: "",
    clientId: "",
    clientSecret: "",
    clientMetadataUrl: "",
  };
}

export function authOf(server: { auth?: McpAuthStatus } | null | undefined): JsonObject {
  return (server?.auth ?? { type: "none" }) as unknown as JsonObject;
}

export const isOAuthConnected = (server: McpServerView | null | undefined) =>
  authOf(server).type === "oauth" && authOf(server).connected === true;

export function formFromServer(server: McpServerView | null, entry: McpCatalogEntry | null): McpForm {
  const form = emptyForm();
  const suggested = (entry?.suggestedScopes ?? []).join("\n");
  if (server) {
    form.name = server.name ?? "";
    form.enabled = server.enabled !== false;
    const t = server.transport;
    if (t?.type === "http") {
      const auth = authOf(server);
      form.transportType = "http";
      form.url = t.url || entry?.endpointUrl || "";
      form.headerRows = (t.headers ?? []).map(rowFromEntry);
      form.authType = (typeof auth.type === "string" ? auth.type : "none") as AuthType;
      form.hasStoredToken = auth.type === "bearer_token" && auth.has_secret === true;
      if (auth.type === "oauth") {
        form.scopesText = Array.isArray(auth.scopes) ? (auth.scopes as string[]).join("\n") : "";
        form.clientMetadataUrl = typeof auth.client_metadata_url === "string" ? auth.client_metadata_url : "";
      } else {
        form.scopesText = suggested;
      }
    } else if (t) {
      form.transportType = "stdio";
      form.command = t.command ?? "";
      form.argsText = (t.args ?? []).join("\n");
      form.envRows = (t.env ?? []).map(rowFromEntry);
      form.url = entry?.endpointUrl ?? "";
      form.scopesText = suggested;
    }
    return form;
  }
  if (entry) {
    form.name = entry.displayName;
    form.transportType = "http";
    form.authType = "oauth";
    form.url = entry.endpointUrl;
    form.scopesText = suggested;
  }
  return form;
}

export const splitScopes = (text: string) => text.split(/[\s,]+/).filter((s) => s.length > 0);

function convertRow(row: KeyValueRow): JsonObject {
  const key = row.key.trim();
  if (row.secret) {
    const value = row.value.trim();
    return value ? { key, value, secret: true } : { key, secret: true };
  }
  return { key, value: row.value, secret: false };
}

const nonEmpty = (v: string) => (v.trim() ? v.trim() : undefined);

/** The create/update payload, or the error shown in the form. */
export function buildPayload(form: McpForm): { payload: JsonObject } | { error: string } {
  const name = form.name.trim();
  if (!name) return { error: "Server name is required" };
  let transport: JsonObject;
  if (form.transportType === "http") {
    const url = form.url.trim();
    if (!url) return { error: "HTTP transport requires a URL" };
    transport = { type: "http", url, headers: form.headerRows.filter((r) => r.key.trim()).map(convertRow) };
  } else {
    const command = form.command.trim();
    if (!command) return { error: "Stdio transport requires a command" };
    transport = {
      type: "stdio",
      command,
      args: form.argsText.split("\n").map((a) => a.trim()).filter((a) => a),
      env: form.envRows.filter((r) => r.key.trim()).map(convertRow),
    };
  }
  let auth: JsonObject = { type: "none" };
  if (form.transportType === "http" && form.authType === "bearer_token") {
    const token = form.bearerToken.trim();
    if (!token && !form.hasStoredToken) return { error: "Bearer token is required" };
    auth = token ? { type: "bearer_token", token } : { type: "bearer_token" };
  } else if (form.transportType === "http" && form.authType === "oauth") {
    auth = { type: "oauth", scopes: splitScopes(form.scopesText) };
    const id = nonEmpty(form.clientId);
    const secret = nonEmpty(form.clientSecret);
    const meta = nonEmpty(form.clientMetadataUrl);
    if (id) auth.client_id = id;
    if (secret) auth.client_secret = secret;
    if (meta) auth.client_metadata_url = meta;
  }
  return { payload: { name, enabled: form.enabled, transport, auth } };
}

export function loginRequest(form: McpForm, payload: JsonObject, serverId: string | null): JsonObject {
  const transport = payload.transport as JsonObject;
  const orNull = (v: string) => (v.trim() ? v.trim() : null);
  return {
    serverId,
    name: payload.name as string,
    enabled: payload.enabled as boolean,
    url: transport.url as string,
    scopes: splitScopes(form.scopesText),
    clientId: orNull(form.clientId),
    clientSecret: orNull(form.clientSecret),
    clientMetadataUrl: orNull(form.clientMetadataUrl),
  };
}

const normalizeUrl = (u: string) => u.replace(/\/+$/, "").toLowerCase();

export function matchCatalogServer(entry: McpCatalogEntry, servers: McpServerView[]): McpServerView | null {
  const target = normalizeUrl(entry.endpointUrl);
  return servers.find((s) => s.transport?.type === "http" && normalizeUrl(s.transport.url) === target) ?? null;
}

export function authSummary(server: McpServerView): string {
  const auth = authOf(server);
  switch (auth.type ?? "none") {
    case "none":
      return "No auth";
    case "bearer_token":
      return auth.has_secret ? "Bearer token configured" : "Bearer token missing";
    case "oauth":
      return auth.connected ? "OAuth connected" : "OAuth reconnect required";
    default:
      return "Unknown auth";
  }
}

export interface SignInState {
  kind: "signed_in" | "sign_in_needed" | "more_access";
  /** The state in words a user can act on. */
  text: string;
  /** Why a sign-in is needed, or the scopes more access is needed for. */
  detail: string;
  /** The button that starts the sign-in it needs; none when signed in. */
  action: string | null;
}

/** An OAuth server's sign-in as its view tells it; null for a server without OAuth. */
export function signInState(server: { auth?: McpAuthStatus } | null | undefined): SignInState | null {
  const auth = authOf(server);
  if (auth.type !== "oauth") return null;
  const needed = Array.isArray(auth.needed_scopes) ? (auth.needed_scopes as string[]) : [];
  if (needed.length) {
    const detail = needed.join(", ");
    return { kind: "more_access", text: `More access needed for ${detail}.`, detail, action: "Sign in again" };
  }
  if (auth.connected === true && auth.needs_login !== true) return { kind: "signed_in", text: "Signed in.", detail: "", action: null };
  const why = typeof auth.last_error === "string" && auth.last_error.trim() ? auth.last_error.trim() : "no sign-in is stored for this server";
  const detail = why.replace(/\.$/, "");
  return { kind: "sign_in_needed", text: `Sign-in needed: ${detail}.`, detail, action: "Sign in" };
}

/** The sign-in a server needs before it can be used, or null. */
export function neededSignIn(server: { auth?: McpAuthStatus } | null | undefined): SignInState | null {
  const state = signInState(server);
  return state && state.kind !== "signed_in" ? state : null;
}

export function transportSummary(server: McpServerView): string {
  const t = server.transport;
  if (!t) return "Unknown transport";
  if (t.type === "http") return t.url;
  const args = t.args ?? [];
  return args.length ? `${t.command} ${args.join(" ")}` : t.command;
}

export function catalogInitials(name: string): string {
  const words = name.split(/\s+/).filter((w) => w);
  const letters = words.slice(0, 2).map((w) => Array.from(w)[0].toUpperCase()).join("");
  return letters || "M";
}

export function secretPlaceholder(row: KeyValueRow): string {
  if (!row.secret) return "value";
  if (row.hasSecret && row.hint) return `••••${row.hint} — enter to replace`;
  if (row.hasSecret) return "stored — enter to replace";
  return "value";
}

export function submitLabel(opts: {
  busy: boolean;
  pendingLogin: boolean;
  transportType: TransportType;
  authType: AuthType;
  editing: McpServerView | null;
}): string {
  if (opts.busy && opts.pendingLogin) return "Finishing...";
  if (opts.busy) return "Saving...";
  if (opts.pendingLogin) return "Finish Connection";
  if (opts.transportType === "http" && opts.authType === "oauth" && !(opts.editing && isOAuthConnected(opts.editing)))
    return "Connect with OAuth";
  if (opts.editing) return "Save Changes";
  return "Create Server";
}
