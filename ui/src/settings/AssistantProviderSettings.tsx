import { useCallback, useEffect, useId, useRef, useState } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { ModelChoice, ProviderCatalogEntry, ProviderConnection, ProviderDescriptor } from "../bridge/types";
import { LAYER_SUBDIALOG, ModalLayer } from "../shared/Modal";
import { openExternalUrl } from "../shared/openExternalUrl";
import { PROVIDER_CONNECTIONS_CHANGED, broadcast } from "../signals/pageSignals";
import { ProviderLogo } from "./ProviderLogo";
import {
  CLI_BINARIES,
  catalogEntryOf,
  cliDetectionText,
  connectionEndpointText,
  defaultForm,
  formPlaceholders,
  isCliProtocol,
  keyPlaceholder,
  modelChoiceLabel,
  modelChoices,
  probeNeedsBaseUrl,
  probeRequest,
  resolveCatalogProviderId,
  saveRequest,
  validateForm,
  type ProviderForm,
} from "./providerLogic";
import { ErrorBanner } from "../shared/ErrorBanner";
import { reportFailure } from "../layout/sessionEnded";

const TAG = "[AssistantProviderSettings]";

export function AssistantProviderSettings({ initialAction = null }: { initialAction?: "new" | null }) {
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [descriptors, setDescriptors] = useState<ProviderDescriptor[]>([]);
  const [catalog, setCatalog] = useState<ProviderCatalogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [testingId, setTestingId] = useState<string | null>(null);
  // The last test of each connection, shown at its row until the connection is saved again
  // or deleted.
  const [tested, setTested] = useState<Record<string, { ok: boolean; text: string }>>({});
  const forgetTest = (id: string) =>
    setTested((all) => {
      if (!(id in all)) return all;
      const { [id]: _gone, ...rest } = all;
      return rest;
    });
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [editorOpen, setEditorOpen] = useState(false);
  const [form, setForm] = useState<ProviderForm>(defaultForm);
  const [entry, setEntry] = useState<ProviderCatalogEntry | null>(null);
  const [override, setOverride] = useState(false);
  const [probed, setProbed] = useState<ModelChoice[]>([]);
  const [probing, setProbing] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const modelField = useId();
  const [success, setSuccess] = useState<string | null>(null);
  const [cliModels, setCliModels] = useState<ModelChoice[]>([]);
  const pickerOpened = useRef(false);
  const baseUrlField = useRef<HTMLInputElement>(null);
  const [detections, setDetections] = useState<{ provider?: { type?: string }; available?: boolean }[] | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [list, available, entries] = await Promise.all([
        api.providerConnectionList(),
        api.providerConnectionListAvailable().catch(() => [] as ProviderDescriptor[]),
        api.providerCatalogList().catch(() => [] as ProviderCatalogEntry[]),
      ]);
      setConnections(list ?? []);
      setDescriptors(available ?? []);
      setCatalog(entries ?? []);
      setListError(null);
    } catch (error) {
      reportFailure(TAG, "Failed to load:", error);
      setListError("Failed to load provider connections.");
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    const onChanged = () => void load();
    window.addEventListener(PROVIDER_CONNECTIONS_CHANGED, onChanged);
    return () => window.removeEventListener(PROVIDER_CONNECTIONS_CHANGED, onChanged);
  }, [load]);

  const openPicker = useCallback(() => {
    // Which CLI agents this computer has, shown on their cards.
    api
      .getAvailableAiProviders()
      .then((d) => setDetections((d ?? []) as { provider?: { type?: string }; available?: boolean }[]))
      .catch(() => setDetections(null));
    setEditingId(null);
    setHint(null);
    setEntry(null);
    setFormError(null);
    setSuccess(null);
    setProbed([]);
    setOverride(false);
    setPickerOpen(true);
  }, []);

  useEffect(() => {
    if (initialAction === "new" && !loading && !pickerOpened.current) {
      pickerOpened.current = true;
      openPicker();
    }
  }, [initialAction, loading, openPicker]);

  const isCli = isCliProtocol(form.protocolId, descriptors);
  const keyRequired = entry ? entry.requiresApiKey !== false : true;
  const locked = !!entry?.baseUrlLocked;

  useEffect(() => {
    if (!isCli) {
      setCliModels([]);
      return;
    }
    let current = true;
    api.providerDescriptorModels(form.protocolId).then(
      (models) => current && setCliModels(models ?? []),
      (error) => {
        reportFailure(TAG, "Failed to load CLI models:", error);
        if (current) setCliModels([]);
      },
    );
    return () => {
      current = false;
    };
  }, [isCli, form.protocolId]);

  const chooseEntry = (chosen: ProviderCatalogEntry) => {
    setForm({
      ...defaultForm(),
      name: chosen.displayName,
      protocolId: chosen.protocolId,
      providerId: chosen.id,
      baseUrl: chosen.defaultBaseUrl ?? "",
      authMode: "developer_api_key",
    });
    setEntry(chosen);
    setPickerOpen(false);
    setEditorOpen(true);
  };

  const chooseCli = (descriptor: ProviderDescriptor) => {
    setForm({
      ...defaultForm(),
      name: descriptor.displayName,
      protocolId: descriptor.id,
      providerId: descriptor.id,
      baseUrl: "",
      authMode: "subscription_login",
    });
    setEntry(null);
    setPickerOpen(false);
    setEditorOpen(true);
  };

  const edit = (connection: ProviderConnection) => {
    const chosen = catalogEntryOf(connection, catalog);
    setEntry(chosen);
    setForm({
      id: connection.id,
      name: connection.name,
      protocolId: connection.protocolId,
      providerId: chosen ? chosen.id : resolveCatalogProviderId(connection, catalog),
      apiKey: "",
      baseUrl: connection.baseUrl ?? "",
      modelId: connection.modelId ?? "",
      enabled: connection.enabled,
      authMode: connection.authMode ?? null,
    });
    setOverride(!!connection.baseUrl);
    setEditingId(connection.id);
    setProbed([]);
    setFormError(null);
    setEditorOpen(true);
    setHint(null);
    api.providerConnectionSecretHint(connection.id).then(
      (value) => setHint(value ?? null),
      () => setHint(null),
    );
  };

  const closeEditor = () => {
    if (saving) return;
    setEditorOpen(false);
    setEditingId(null);
    setEntry(null);
    setProbed([]);
  };

  const loadModels = async () => {
    const missing = probeNeedsBaseUrl(form, entry);
    if (missing) {
      setFormError(missing);
      baseUrlField.current?.focus();
      return;
    }
    setProbing(true);
    setFormError(null);
    try {
      const models = await api.providerCatalogProbeModels(probeRequest(form, editingId, entry));
      setProbed(models ?? []);
      if (!models?.length) setFormError("No models returned — you can still type a model id manually.");
    } catch (error) {
      reportFailure(TAG, "Model probe failed:", error);
      setProbed([]);
      setFormError(
        typeof error === "string" ? error : "Could not list models — check the key/endpoint, or type a model id manually.",
      );
    } finally {
      setProbing(false);
    }
  };

  const save = async () => {
    const problem = validateForm(form, isCli, keyRequired);
    if (problem) return setFormError(problem);
    setSaving(true);
    setFormError(null);
    setSuccess(null);
    try {
      const request = saveRequest(form, isCli);
      if (editingId) {
        await api.providerConnectionUpdate({ ...request, id: editingId, enabled: form.enabled });
        forgetTest(editingId);
        setSuccess("Connection updated.");
      } else {
        await api.providerConnectionCreate(request);
        setSuccess("Connection created.");
      }
      setEditorOpen(false);
      setEditingId(null);
      setEntry(null);
      await load();
      broadcast(PROVIDER_CONNECTIONS_CHANGED);
    } catch (error) {
      reportFailure(TAG, "Save failed:", error);
      setFormError(errorText(error, "Failed to save provider connection."));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (connection: ProviderConnection) => {
    if (!window.confirm(`Delete provider connection "${connection.name}"?`)) return;
    setDeletingId(connection.id);
    setListError(null);
    setSuccess(null);
    try {
      await api.providerConnectionDelete(connection.id);
      forgetTest(connection.id);
      if (editingId === connection.id) {
        setEditorOpen(false);
        setEditingId(null);
      }
      await load();
      broadcast(PROVIDER_CONNECTIONS_CHANGED);
      setSuccess("Connection deleted.");
    } catch (error) {
      reportFailure(TAG, "Delete failed:", error);
      setListError(errorText(error, "Failed to delete provider connection."));
    } finally {
      setDeletingId(null);
    }
  };

  const test = async (connection: ProviderConnection) => {
    setTestingId(connection.id);
    forgetTest(connection.id);
    const show = (ok: boolean, text: string) => setTested((all) => ({ ...all, [connection.id]: { ok, text } }));
    try {
      const result = await api.providerConnectionTest(connection.id);
      if (result?.success) show(true, "Connection test succeeded.");
      else show(false, result?.error || "Connection test failed.");
    } catch (error) {
      reportFailure(TAG, "Test failed:", error);
      show(false, errorText(error, "Failed to test provider connection."));
    } finally {
      setTestingId(null);
    }
  };

  if (loading && !connections.length && !listError) {
    return (
      <div className="settings-pane">
        <div className="spinner" /> Loading provider connections...
      </div>
    );
  }

  const descriptor = descriptors.find((d) => d.id === form.protocolId);
  const displayName = entry?.displayName || descriptor?.displayName || form.providerId;
  const choices = modelChoices(probed, entry, cliModels, isCli);
  const placeholders = formPlaceholders(form, entry);
  const set = (patch: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...patch }));
  const section = (title: string, cards: { id: string; name: string; description: string; onPick: () => void }[]) =>
    cards.length ? (
      <div className="picker-section" key={title}>
        <h4>{title}</h4>
        <div className="picker-grid">
          {cards.map((c) => (
            <button key={c.id} type="button" className="picker-card" onClick={c.onPick}>
              <ProviderLogo providerId={c.id} size={32} />
              <span className="picker-card-text">
                <span className="picker-card-name">{c.name}</span>
                <span className="picker-card-description">{c.description}</span>
              </span>
            </button>
          ))}
        </div>
      </div>
    ) : null;
  const catalogCards = (category: string) =>
    catalog
      .filter((e) => e.category === category)
      .map((e) => ({ id: e.id, name: e.displayName, description: e.description, onPick: () => chooseEntry(e) }));

  return (
    <div className="settings-pane provider-pane">
      <div className="pane-header">
        <h3 className="pane-title">Assistant Provider Connections</h3>
        <button type="button" className="btn btn-primary" onClick={openPicker}>
          + Add Connection
        </button>
      </div>
      <p className="pane-text">
        Pick a provider from the list — endpoint and models are prefilled — or configure a local CLI agent (Claude Code,
        Codex, OpenCode). Click a connection to edit it.
      </p>
      <ErrorBanner error={listError} />
      {success ? <div className="banner banner-success">✓ {success}</div> : null}
      {!connections.length ? (
        <p className="pane-empty">No provider connections yet. Click “Add Connection” to set up your first one.</p>
      ) : (
        <div className="connection-list">
          {connections.map((c) => (
            // The row's own button opens the editor (so does a click anywhere on the row);
            // its actions are buttons beside it, never inside it.
            <div
              key={c.id}
              className={`connection-row${c.enabled ? "" : " disabled"}${editingId === c.id && editorOpen ? " editing" : ""}`}
              onClick={() => edit(c)}
            >
              <button type="button" className="connection-main">
                <ProviderLogo providerId={resolveCatalogProviderId(c, catalog)} size={28} />
                <span className="connection-text">
                  <span className="connection-name">
                    {c.name} <span className="tag">{c.enabled ? "enabled" : "disabled"}</span>
                    {c.authMode === "subscription_login" ? <span className="tag">via CLI</span> : null}
                  </span>
                  <span className="connection-detail">
                    <code>{(c.modelId ?? "").trim() || "default model"}</code> • <code>{connectionEndpointText(c)}</code>
                  </span>
                  {tested[c.id] ? (
                    <span className={`connection-test ${tested[c.id].ok ? "connection-test-ok" : "connection-error"}`} role="status">
                      {tested[c.id].ok ? "✓ " : ""}
                      {tested[c.id].text}
                    </span>
                  ) : null}
                </span>
              </button>
              <div className="connection-actions" onClick={(e) => e.stopPropagation()}>
                <button type="button" className="btn btn-small" disabled={testingId === c.id} onClick={() => void test(c)}>
                  {testingId === c.id ? "Testing…" : "Test"}
                </button>
                <button type="button" className="btn btn-small btn-danger" disabled={deletingId === c.id} onClick={() => void remove(c)}>
                  {deletingId === c.id ? "Deleting…" : "Delete"}
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
      <p className="pane-footnote">
        Provider credentials are stored securely in your OS keychain. The first enabled connection becomes the default for
        non-agent tabs until the user switches it from the tab context.
      </p>

      {pickerOpen ? (
        <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={() => setPickerOpen(false)} label="Choose a provider">
          <div className="picker-dialog">
            <div className="dialog-header">
              <h3 className="dialog-title">Choose a provider</h3>
              <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={() => setPickerOpen(false)}>
                ×
              </button>
            </div>
            <div className="picker-scroll">
              {section("Hosted", catalogCards("hosted"))}
              {section(
                "Local CLI (uses your subscription)",
                descriptors
                  .filter((d) => d.isCliBacked)
                  .map((d) => ({ id: d.id, name: d.displayName, description: cliDetectionText(d.id, detections), onPick: () => chooseCli(d) })),
              )}
              {section("Self-hosted / local", catalogCards("self_hosted"))}
              {section("Custom", catalogCards("custom"))}
            </div>
          </div>
        </ModalLayer>
      ) : null}

      {editorOpen ? (
        <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={closeEditor} label={editingId ? "Edit Connection" : `Add ${displayName}`}>
          <form
            className="editor-dialog"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            <div className="dialog-header">
              <h3 className="dialog-title">
                <ProviderLogo providerId={form.providerId} size={24} /> {editingId ? "Edit Connection" : `Add ${displayName}`}
              </h3>
              <button type="button" className="icon-button" aria-label="Close" title="Close" disabled={saving} onClick={closeEditor}>
                ×
              </button>
            </div>
            <ErrorBanner error={formError} />
            <fieldset disabled={saving} className="editor-fields">
              <label className="field">
                <span>Connection Name</span>
                <input autoFocus value={form.name} placeholder={placeholders.name} onChange={(e) => set({ name: e.target.value })} />
              </label>
              {isCli ? (
                <p className="field-note">
                  This provider runs through your local <b>{displayName}</b> CLI using its own authentication (typically a paid
                  subscription). Make sure the binary is installed and you have signed in (e.g. <code>claude /login</code>,{" "}
                  <code>codex login</code>, or <code>opencode auth login</code>) in your terminal before testing this
                  connection. No API key is stored.
                </p>
              ) : keyRequired ? (
                <label className="field">
                  <span>
                    API Key{!editingId ? <span className="required"> *</span> : null}
                  </span>
                  <input
                    type="password"
                    autoComplete="off"
                    value={form.apiKey}
                    placeholder={keyPlaceholder(!!editingId, hint, form.protocolId)}
                    onChange={(e) => set({ apiKey: e.target.value })}
                  />
                  {entry?.docsUrl ? (
                    <button
                      type="button"
                      className="link-button"
                      onClick={() =>
                        openExternalUrl(entry.docsUrl as string).catch((error) => reportFailure(TAG, "Failed to open provider docs:", error))
                      }
                    >
                      Where do I get an API key? ↗
                    </button>
                  ) : null}
                </label>
              ) : (
                <p className="field-note">
                  This provider is keyless — no API key required. Make sure the server is running at the endpoint below.
                </p>
              )}
              {isCli ? (
                <label className="field">
                  <span>CLI binary path (optional)</span>
                  <input
                    value={form.baseUrl}
                    placeholder={CLI_BINARIES[form.protocolId] ?? "claude"}
                    onChange={(e) => set({ baseUrl: e.target.value })}
                  />
                </label>
              ) : locked && !override ? (
                <div className="field">
                  <span>Endpoint</span>
                  <code>{entry?.defaultBaseUrl}</code>
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      setOverride(true);
                      if (!form.baseUrl) set({ baseUrl: entry?.defaultBaseUrl ?? "" });
                    }}
                  >
                    Advanced: override
                  </button>
                </div>
              ) : (
                <label className="field">
                  <span>Base URL</span>
                  <input
                    ref={baseUrlField}
                    value={form.baseUrl}
                    placeholder={placeholders.baseUrl}
                    onChange={(e) => set({ baseUrl: e.target.value })}
                  />
                </label>
              )}
              <div className="field">
                <label htmlFor={modelField}>Model ID{isCli ? " (optional)" : ""}</label>
                {choices.length ? (
                  <select
                    aria-label="Choose a model"
                    value={choices.some((m) => m.id === form.modelId) ? form.modelId : ""}
                    onChange={(e) => set({ modelId: e.target.value })}
                  >
                    <option value="">{isCli ? "Default (CLI's configured model)" : "Pick a model…"}</option>
                    {choices.map((m) => (
                      <option key={m.id} value={m.id}>
                        {modelChoiceLabel(m)}
                      </option>
                    ))}
                  </select>
                ) : null}
                <div className="field-row">
                  <input
                    id={modelField}
                    value={form.modelId}
                    placeholder={isCli ? "Leave blank to use the CLI default" : placeholders.model}
                    onChange={(e) => set({ modelId: e.target.value })}
                  />
                  {!isCli ? (
                    <button type="button" className="btn" disabled={saving || probing} onClick={() => void loadModels()}>
                      {probing ? "Loading…" : "Load models"}
                    </button>
                  ) : null}
                </div>
              </div>
              {editingId ? (
                <label className="field field-check">
                  <input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> Enabled
                </label>
              ) : null}
            </fieldset>
            <div className="dialog-actions">
              <button type="button" className="btn" disabled={saving} onClick={closeEditor}>
                Cancel
              </button>
              <button type="submit" className="btn btn-primary" disabled={saving}>
                {saving ? "Saving…" : editingId ? "Save Connection" : "Add Connection"}
              </button>
            </div>
          </form>
        </ModalLayer>
      ) : null}
    </div>
  );
}
