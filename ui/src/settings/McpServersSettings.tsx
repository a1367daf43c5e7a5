import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { JsonObject, McpServerView } from "../bridge/types";
import { MCP_SERVERS_CHANGED, broadcast } from "../signals/pageSignals";
import { McpServerFormModal } from "./McpServerFormModal";
import type { McpServerStatus } from "../workspace/workspaceModel";
import {
  authOf,
  authSummary,
  catalogInitials,
  matchCatalogServer,
  signInState,
  transportSummary,
  type McpCatalogEntry,
} from "./mcpLogic";
import { ErrorBanner } from "../shared/ErrorBanner";
import { reportFailure } from "../layout/sessionEnded";

const TAG = "[McpServersSettings]";
type Section = "catalog" | "configured";

/** `signInServerId`: a server whose sign-in starts as soon as the pane has its list. */
export function McpServersSettings({ signInServerId = null }: { signInServerId?: string | null } = {}) {
  const [servers, setServers] = useState<McpServerView[]>([]);
  const [catalog, setCatalog] = useState<McpCatalogEntry[]>([]);
  const [failedLogos, setFailedLogos] = useState<Set<string>>(new Set());
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState<McpServerView | null>(null);
  const [entry, setEntry] = useState<McpCatalogEntry | null>(null);
  const [signIn, setSignIn] = useState(false);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
  const [retrying, setRetrying] = useState<string | null>(null);
  const [section, setSection] = useState<Section>("catalog");

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    Promise.all([api.getMcpServers(), api.getMcpServerCatalog()])
      .then(([list, entries]) => {
        if (!live) return;
        setServers(list ?? []);
        setCatalog((entries ?? []) as unknown as McpCatalogEntry[]);
      })
      .catch((e) => {
        reportFailure(TAG, "Failed to load servers:", e);
        if (live) setError(errorText(e, "Failed to load MCP servers. Please try again."));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const upsert = (view: McpServerView) => {
    setServers((list) => (list.some((s) => s.id === view.id) ? list.map((s) => (s.id === view.id ? view : s)) : [...list, view]));
    broadcast(MCP_SERVERS_CHANGED);
  };

  // A server that failed to start is skipped by the runs until it is retried here (or
  // from the conversation) or changed.
  const retry = async (id: string) => {
    setRetrying(id);
    try {
      upsert(await api.retryMcpServer(id));
    } catch (e) {
      reportFailure(TAG, "Failed to retry server:", e);
      setError(errorText(e, "Failed to retry the MCP server."));
    } finally {
      setRetrying(null);
    }
  };

  // `startSignIn`: the form opens on the server's sign-in, started at once.
  const open = (server: McpServerView | null, from: McpCatalogEntry | null, startSignIn = false) => {
    setEditing(server);
    setEntry(from);
    setSignIn(startSignIn);
    setFormOpen(true);
  };

  // Asked from elsewhere (the conversation's bar): that server's sign-in, once the list is in.
  const asked = useRef<string | null>(null);
  useEffect(() => {
    if (loading || !signInServerId || asked.current === signInServerId) return;
    asked.current = signInServerId;
    const server = servers.find((s) => s.id === signInServerId);
    if (!server) return;
    setSection("configured");
    open(server, null, true);
  }, [loading, signInServerId, servers]);

  const remove = async (id: string) => {
    setError(null);
    try {
      await api.deleteMcpServer(id);
      setServers((list) => list.filter((s) => s.id !== id));
      broadcast(MCP_SERVERS_CHANGED);
    } catch (e) {
      reportFailure(TAG, "Failed to delete server:", e);
      setError(errorText(e, "Failed to delete MCP server."));
    }
  };

  const disconnect = async (id: string) => {
    if (disconnecting) return;
    setDisconnecting(id);
    setError(null);
    try {
      const view = await api.disconnectMcpOauth(id);
      setServers((list) => list.map((s) => (s.id === id ? view : s)));
      broadcast(MCP_SERVERS_CHANGED);
    } catch (e) {
      reportFailure(TAG, "Failed to disconnect OAuth:", e);
      setError(errorText(e, "Failed to disconnect MCP OAuth."));
    } finally {
      setDisconnecting(null);
    }
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    const next: Section | null =
      e.key === "Home" ? "catalog" : e.key === "End" ? "configured" : e.key === "ArrowLeft" || e.key === "ArrowRight" ? (section === "catalog" ? "configured" : "catalog") : null;
    if (!next) return;
    e.preventDefault();
    setSection(next);
    requestAnimationFrame(() => document.getElementById(`mcp-tab-${next}`)?.focus());
  };

  const shown: Section = catalog.length ? section : "configured";

  return (
    <div className="settings-pane mcp-pane">
      <div className="pane-header">
        <div>
          <h3 className="pane-title">MCP Servers</h3>
          <p className="pane-text">
            Register local or remote MCP servers once, then assign them explicitly to the agents that should be allowed to use them.
          </p>
        </div>
        <button type="button" className="btn btn-primary" onClick={() => open(null, null)}>
          + Add Custom
        </button>
      </div>
      <ErrorBanner error={error} />
      {loading ? <p className="pane-empty">Loading MCP servers...</p> : null}
      {catalog.length ? (
        <div className="tab-strip" role="tablist" aria-label="MCP server sections">
          {(["catalog", "configured"] as Section[]).map((s) => (
            <button
              key={s}
              id={`mcp-tab-${s}`}
              type="button"
              role="tab"
              aria-selected={shown === s}
              tabIndex={shown === s ? 0 : -1}
              className={`tab${shown === s ? " active" : ""}`}
              onClick={() => setSection(s)}
              onKeyDown={onTabKey}
            >
              {s === "catalog" ? "Catalog" : "Configured"} <span className="tag">{s === "catalog" ? catalog.length : servers.length}</span>
            </button>
          ))}
        </div>
      ) : null}
      {shown === "catalog" ? (
        <section className="picker-section">
          <h4>Hosted OAuth Servers</h4>
          <p className="pane-text">Connect commonly used hosted MCP servers with the browser OAuth flow.</p>
          <div className="picker-grid">
            {catalog.map((c) => {
              const match = matchCatalogServer(c, servers);
              const connected = match && authOf(match).type === "oauth" && authOf(match).connected === true;
              return (
                <div className="picker-card mcp-catalog-card" key={c.id}>
                  {c.logoAsset && !failedLogos.has(c.id) ? (
                    <img
                      className="mcp-logo"
                      src={`/${c.logoAsset}`}
                      alt=""
                      onError={() => setFailedLogos((f) => new Set(f).add(c.id))}
                    />
                  ) : (
                    <span className="mcp-logo mcp-initials">{catalogInitials(c.displayName)}</span>
                  )}
                  <div className="picker-card-text">
                    <div className="picker-card-name">
                      {c.displayName}
                      {match ? (
                        <span className={`tag ${match.enabled ? "tag-ok" : "tag-off"}`}>{connected ? "Connected" : "Configured"}</span>
                      ) : null}
                    </div>
                    <div className="tag">{c.category}</div>
                    <div className="picker-card-description">{c.description}</div>
                  </div>
                  <button type="button" className="btn btn-small" onClick={() => open(match, c)}>
                    🔗 {match ? "Edit" : "Connect"}
                  </button>
                </div>
              );
            })}
          </div>
        </section>
      ) : (
        <section className="picker-section">
          <h4>
            Configured Servers <span className="tag">{servers.length}</span>
          </h4>
          <p className="pane-text">Servers listed here can be selected in workspace and agent context.</p>
          {servers.length === 0 ? <p className="pane-empty">No MCP servers configured yet.</p> : null}
          <div className="connection-list">
            {servers.map((s) => {
              const auth = authOf(s) as JsonObject;
              const oauth = auth.type === "oauth";
              const state = signInState(s);
              // A sign-in that is needed says why the server is unavailable, and what to do.
              const failure = state && state.kind !== "signed_in" ? null : (s as McpServerStatus).connectionError;
              return (
                <div className="connection-card mcp-server-card" key={s.id} data-server-id={s.id}>
                  <div className="connection-text">
                    <div className="connection-name">
                      {s.name} <span className={`tag ${s.enabled ? "tag-ok" : "tag-off"}`}>{s.enabled ? "Enabled" : "Disabled"}</span>
                      {oauth ? (
                        <span className={`tag ${auth.connected ? "tag-ok" : "tag-warn"}`}>{auth.connected ? "OAuth" : "Reconnect"}</span>
                      ) : null}
                    </div>
                    <div className="connection-detail">{s.transport?.type === "http" ? `HTTP · ${authSummary(s)}` : "Stdio"}</div>
                    <div className="connection-detail">
                      <code>{transportSummary(s)}</code>
                    </div>
                    {state ? (
                      <div className={`mcp-sign-in mcp-sign-in-${state.kind}`} role="status">
                        <span>{state.text}</span>
                        {state.action ? (
                          <button type="button" className="btn btn-small btn-primary" onClick={() => open(s, null, true)}>
                            {state.action}
                          </button>
                        ) : null}
                      </div>
                    ) : null}
                    {retrying === s.id ? (
                      <div className="connection-detail" role="status">
                        Starting…
                      </div>
                    ) : failure ? (
                      <div className="connection-error" role="status">
                        ⚠ Could not connect: {failure}
                      </div>
                    ) : null}
                  </div>
                  <div className="connection-actions">
                    {failure || retrying === s.id ? (
                      <button type="button" className="btn btn-small" disabled={retrying === s.id} onClick={() => void retry(s.id)}>
                        {retrying === s.id ? "Retrying…" : "Retry"}
                      </button>
                    ) : null}
                    <button type="button" className="btn btn-small" onClick={() => open(s, null)}>
                      Edit
                    </button>
                    {oauth ? (
                      <button type="button" className="btn btn-small" disabled={disconnecting === s.id} onClick={() => void disconnect(s.id)}>
                        {disconnecting === s.id ? "Disconnecting..." : "Disconnect"}
                      </button>
                    ) : null}
                    <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(s.id)}>
                      Delete
                    </button>
                  </div>
                </div>
              );
            })}
          </div>
        </section>
      )}
      <p className="pane-footnote">
        OAuth credentials and bearer tokens are stored in the OS keyring. Config files keep only server definitions and secret references.
      </p>
      <McpServerFormModal
        isOpen={formOpen}
        onClose={() => setFormOpen(false)}
        onSubmit={(payload) => (payload.id ? api.updateMcpServer(payload) : api.createMcpServer(payload))}
        onServerSaved={upsert}
        server={editing}
        catalogEntry={entry}
        signIn={signIn}
      />
    </div>
  );
}
