import { useEffect, useRef, useState, type FormEvent } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { JsonObject, McpServerView } from "../bridge/types";
import { LAYER_SUBDIALOG, ModalLayer } from "../shared/Modal";
import { openExternalUrl } from "../shared/openExternalUrl";
import { McpKeyValueRows } from "./McpKeyValueRows";
import {
  buildPayload,
  formFromServer,
  isOAuthConnected,
  loginRequest,
  signInState,
  submitLabel,
  type McpCatalogEntry,
  type McpForm,
} from "./mcpLogic";
import { ErrorBanner } from "../shared/ErrorBanner";
import { reportFailure } from "../layout/sessionEnded";

const TAG = "[McpServerFormModal]";

interface PendingLogin {
  loginId: string;
  authorizationUrl: string;
  expiresAt: string;
}

export function McpServerFormModal({
  isOpen,
  onClose,
  onSubmit,
  onServerSaved,
  server,
  catalogEntry,
  signIn = false,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSubmit: (payload: JsonObject) => Promise<McpServerView>;
  onServerSaved: (server: McpServerView) => void;
  server: McpServerView | null;
  catalogEntry: McpCatalogEntry | null;
  /** Opened to sign in to `server`: its login starts at once. */
  signIn?: boolean;
}) {
  const [form, setForm] = useState<McpForm>(() => formFromServer(server, catalogEntry));
  const [pending, setPending] = useState<PendingLogin | null>(null);
  const [busy, setBusy] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!isOpen) return;
    setPending(null);
    setAdvanced(false);
    setForm(formFromServer(server, catalogEntry));
    setError(null);
  }, [isOpen, server, catalogEntry]);

  const set = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));

  // What the form holds right now, for its removal: closing Settings (Escape, or the pane
  // going away) unmounts the form without running its own close.
  const live = useRef<{ pending: PendingLogin | null; busy: boolean; gone: boolean }>({ pending: null, busy: false, gone: false });
  live.current.busy = busy;
  live.current.pending = pending;

  const cancelLogin = (login: PendingLogin | null) => {
    if (!login) return;
    if (live.current.pending?.loginId === login.loginId) live.current.pending = null;
    api.cancelMcpOauthLogin(login.loginId).catch((e) => console.warn(`${TAG} Failed to cancel OAuth login:`, e));
    setPending(null);
  };

  useEffect(() => {
    const state = live.current;
    state.gone = false;
    return () => {
      // A busy form is finishing its login: the finish ends it on the native side.
      state.gone = true;
      const { pending: left, busy: finishing } = state;
      if (left && !finishing) cancelLogin(left);
    };
  }, []);

  const close = () => {
    if (busy) return;
    cancelLogin(pending);
    onClose();
  };

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  // Opened to sign in: the login starts once, from the server as it is saved.
  const start = useRef<((from: McpForm) => Promise<void>) | null>(null);
  const signedInOnce = useRef(false);
  useEffect(() => {
    if (!isOpen) signedInOnce.current = false;
    if (!isOpen || !signIn || !server || signedInOnce.current) return;
    signedInOnce.current = true;
    void start.current?.(formFromServer(server, catalogEntry));
  }, [isOpen, signIn, server, catalogEntry]);

  if (!isOpen) return null;

  const quickConnect = !!catalogEntry && !server && form.transportType === "http" && form.authType === "oauth";
  const showFields = !quickConnect || advanced || !!pending;
  const locked = busy || !!pending;

  const save = async () => {
    const built = buildPayload(form);
    if ("error" in built) return setError(built.error);
    setBusy(true);
    setError(null);
    try {
      const saved = await onSubmit(server ? { ...built.payload, id: server.id } : built.payload);
      onServerSaved(saved);
      onClose();
    } catch (e) {
      reportFailure("[McpServersSettings] Failed to save server:", e);
      setError(errorText(e, "Failed to save MCP server"));
    } finally {
      setBusy(false);
    }
  };

  const startLogin = async (from: McpForm = form) => {
    const built = buildPayload(from);
    if ("error" in built) return setError(built.error);
    if ((built.payload.transport as JsonObject).type !== "http") return;
    setBusy(true);
    setError(null);
    try {
      const login = (await api.startMcpOauthLogin(loginRequest(from, built.payload, server?.id ?? null))) as unknown as PendingLogin;
      // Settings closed while the login was starting: nobody can finish it.
      if (live.current.gone) return cancelLogin(login);
      setPending({ loginId: login.loginId, authorizationUrl: login.authorizationUrl, expiresAt: login.expiresAt });
      void openExternalUrl(login.authorizationUrl);
    } catch (e) {
      setError(errorText(e, "Failed to start MCP OAuth login"));
      setPending(null);
    } finally {
      setBusy(false);
    }
  };

  start.current = startLogin;

  const finishLogin = async (login: PendingLogin) => {
    setBusy(true);
    setError(null);
    try {
      const saved = await api.finishMcpOauthLogin(login.loginId);
      setPending(null);
      onServerSaved(saved);
      onClose();
    } catch (e) {
      setPending(null);
      setError(errorText(e, "Failed to finish MCP OAuth login"));
    } finally {
      setBusy(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (form.transportType === "http" && form.authType === "oauth") {
      if (pending) return void finishLogin(pending);
      if (server && isOAuthConnected(server)) return void save();
      return void startLogin();
    }
    void save();
  };

  const title = server ? "Edit MCP Server" : catalogEntry ? `Connect ${catalogEntry.displayName}` : "Add MCP Server";
  const auth = (server?.auth ?? {}) as JsonObject;
  const signing = signInState(server);

  return (
    <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={close} className="mcp-form-layer" label={title}>
      <form className="editor-dialog mcp-form-dialog" onSubmit={submit}>
        <div className="dialog-header">
          <h2 className="dialog-title">{title}</h2>
          <button type="button" className="icon-button" title="Close" aria-label="Close" disabled={busy} onClick={close}>
            ×
          </button>
        </div>
        <ErrorBanner error={error} />
        {catalogEntry ? (
          <div className="mcp-catalog-panel">
            <div className="tag">{catalogEntry.category}</div>
            <strong>{catalogEntry.displayName}</strong>
            <p>{catalogEntry.description}</p>
            {catalogEntry.notes ? <p className="field-hint">{catalogEntry.notes}</p> : null}
          </div>
        ) : null}
        {pending ? (
          <div className="mcp-login-panel" role="status">
            <strong>OAuth Login Started</strong>
            <p>Complete the browser authorization, then finish the connection here.</p>
            <div className="connection-actions">
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => void openExternalUrl(pending.authorizationUrl)}>
                Open Browser
              </button>
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => cancelLogin(pending)}>
                Cancel Login
              </button>
            </div>
          </div>
        ) : null}
        {quickConnect && !pending ? (
          <div className="mcp-quick-connect">
            <p>
              VEXA will open your browser to authorize access using OAuth. No extra setup is required — adjust the connection
              details only if this provider needs custom scopes or a pre-registered client.
            </p>
            <button type="button" className="link-button" onClick={() => setAdvanced((a) => !a)}>
              {advanced ? "Hide advanced settings" : "Advanced settings"}
            </button>
          </div>
        ) : null}
        <fieldset disabled={locked} className="editor-fields">
          {showFields ? (
            <>
              <label className="field">
                <span>Name</span>
                <input autoFocus value={form.name} placeholder="e.g., Filesystem Tools" onChange={(e) => set({ name: e.target.value })} />
              </label>
              <label className="field">
                <span>Transport</span>
                <select
                  value={form.transportType}
                  onChange={(e) =>
                    set(e.target.value === "stdio" ? { transportType: "stdio", authType: "none" } : { transportType: "http" })
                  }
                >
                  <option value="stdio">Stdio</option>
                  <option value="http">HTTP</option>
                </select>
              </label>
              {form.transportType === "stdio" ? (
                <>
                  <label className="field">
                    <span>Command</span>
                    <input value={form.command} placeholder="npx" spellCheck={false} onChange={(e) => set({ command: e.target.value })} />
                  </label>
                  <label className="field">
                    <span>Arguments</span>
                    <textarea
                      rows={4}
                      value={form.argsText}
                      spellCheck={false}
                      placeholder={"@modelcontextprotocol/server-filesystem\n/path/to/root"}
                      onChange={(e) => set({ argsText: e.target.value })}
                    />
                    <small className="field-hint">One argument per line.</small>
                  </label>
                  <McpKeyValueRows
                    label="Environment variables"
                    addLabel="Add variable"
                    rows={form.envRows}
                    disabled={locked}
                    onChange={(envRows) => set({ envRows })}
                  />
                </>
              ) : (
                <>
                  <label className="field">
                    <span>URL</span>
                    <input type="url" value={form.url} placeholder="https://example.com/mcp" onChange={(e) => set({ url: e.target.value })} />
                  </label>
                  <McpKeyValueRows
                    label="Custom headers"
                    addLabel="Add header"
                    rows={form.headerRows}
                    disabled={locked}
                    onChange={(headerRows) => set({ headerRows })}
                  />
                  <label className="field">
                    <span>Authentication</span>
                    <select value={form.authType} onChange={(e) => set({ authType: e.target.value as McpForm["authType"] })}>
                      <option value="none">None</option>
                      <option value="bearer_token">Bearer Token</option>
                      <option value="oauth">OAuth</option>
                    </select>
                  </label>
                  {form.authType === "bearer_token" ? (
                    <label className="field">
                      <span>Bearer Token</span>
                      <input
                        type="password"
                        autoComplete="off"
                        value={form.bearerToken}
                        placeholder={server ? "Leave blank to keep current token" : "Paste bearer token"}
                        onChange={(e) => set({ bearerToken: e.target.value })}
                      />
                      <small className="field-hint">
                        {form.hasStoredToken
                          ? "A token is already stored securely. Enter a new value only to rotate it."
                          : "The token is stored securely in your OS keyring and is never written to config.json."}
                      </small>
                    </label>
                  ) : null}
                  {form.authType === "oauth" ? (
                    <div className="mcp-oauth-section">
                      <h3>OAuth</h3>
                      {server && auth.type === "oauth" ? (
                        <div className={`tag ${auth.connected ? "tag-ok" : "tag-warn"}`}>
                          {auth.connected ? "Connected" : "Reconnect required"}
                        </div>
                      ) : null}
                      {signing && signing.kind !== "signed_in" ? <p className="field-hint mcp-sign-in-why">{signing.text}</p> : null}
                      <label className="field">
                        <span>Scopes</span>
                        <textarea
                          rows={3}
                          value={form.scopesText}
                          placeholder="Leave blank to use server defaults"
                          onChange={(e) => set({ scopesText: e.target.value })}
                        />
                        <small className="field-hint">Separate scopes with spaces, commas, or new lines.</small>
                      </label>
                      <div className="field-row">
                        <label className="field">
                          <span>Client ID</span>
                          <input
                            value={form.clientId}
                            placeholder={auth.client_id_configured ? "Configured" : "Dynamic registration"}
                            onChange={(e) => set({ clientId: e.target.value })}
                          />
                        </label>
                        <label className="field">
                          <span>Client Secret</span>
                          <input
                            type="password"
                            autoComplete="off"
                            value={form.clientSecret}
                            placeholder={auth.client_secret_configured ? "Stored" : "Optional"}
                            onChange={(e) => set({ clientSecret: e.target.value })}
                          />
                        </label>
                      </div>
                      <label className="field">
                        <span>Client Metadata URL</span>
                        <input
                          type="url"
                          value={form.clientMetadataUrl}
                          placeholder="Use VEXA default metadata"
                          disabled={!!form.clientId.trim()}
                          onChange={(e) => set({ clientMetadataUrl: e.target.value })}
                        />
                      </label>
                      {server && isOAuthConnected(server) && !pending ? (
                        <button type="button" className="btn btn-small" onClick={() => void startLogin()}>
                          Reconnect OAuth
                        </button>
                      ) : null}
                    </div>
                  ) : null}
                </>
              )}
              <label className="field field-check">
                <input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> Enabled
                <small className="field-hint">
                  Disabled servers stay in config but are hidden from agent selection and future tool discovery.
                </small>
              </label>
            </>
          ) : null}
        </fieldset>
        <div className="dialog-actions">
          <button type="button" className="btn" disabled={busy} onClick={close}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {submitLabel({ busy, pendingLogin: !!pending, transportType: form.transportType, authType: form.authType, editing: server })}
          </button>
        </div>
      </form>
    </ModalLayer>
  );
}
