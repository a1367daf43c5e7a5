// One agent section of the workspace settings: a new agent, the main agent or a sub-agent,
// with its skills, MCP servers, provider connections and local capabilities. Holds a
// working copy the dialog saves; only deletion acts at once.
import { useEffect, useMemo, useRef, useState, useLayoutEffect } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { ExecutionCapabilityConfig, JsonObject, SkillRecord } from "../bridge/types";
import { SkillsPicker } from "../settings/SkillsPicker";
import {
  addGrant,
  addUnique,
  agentFormFingerprint,
  applyTemplate,
  emptyAgentRecord,
  executionPayload,
  formFromRecord,
  grantOriginLabel,
  validateAgentForm,
  type AgentForm,
  type AgentRecord,
  type AgentTemplate,
  type GrantAccess,
  type ShellMode,
} from "./agentLogic";
import type { PaneResult, SettingsPaneHandle } from "./settingsPane";
import { ErrorBanner } from "../shared/ErrorBanner";

export interface AgentPaneDependencies {
  mcpServers: { id: string; name: string }[];
  skills: SkillRecord[];
  providerConnections: { id: string; name: string; enabled: boolean }[];
  agentTemplates: AgentTemplate[];
  /** undefined while loading, null when its load failed */
  defaultExecution: ExecutionCapabilityConfig | null | undefined;
}

export interface AgentSettingsPaneProps {
  workspaceId: string;
  agentId: string | null;
  dependencies: AgentPaneDependencies;
  saving: boolean;
  onDirtyChange: (dirty: boolean) => void;
  registerHandle: (handle: SettingsPaneHandle | null) => void;
  onDeleted: () => void;
  /** Told of the main agent's connections as they are edited (the schedule's warning follows them). */
  onMainConnectionsChange?: (ids: string[]) => void;
}

export function AgentSettingsPane({
  workspaceId,
  agentId,
  dependencies,
  saving,
  onDirtyChange,
  registerHandle,
  onDeleted,
  onMainConnectionsChange,
}: AgentSettingsPaneProps) {
  const [record, setRecord] = useState<AgentRecord | null>(null);
  const [form, setForm] = useState<AgentForm | null>(null);
  const [baseline, setBaseline] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [deleting, setDeleting] = useState(false);
  const [chosenConnection, setChosenConnection] = useState("");
  const [grantPath, setGrantPath] = useState("");
  const [grantAccess, setGrantAccess] = useState<GrantAccess>("read_only");
  const [allowedInput, setAllowedInput] = useState("");
  const [blockedInput, setBlockedInput] = useState("");
  const [templateId, setTemplateId] = useState("");
  const loadedId = useRef<string | null>(null);
  const newLoaded = useRef(false);

  const fill = (r: AgentRecord) => {
    const f = formFromRecord(r);
    setRecord(r);
    setForm(f);
    setBaseline(agentFormFingerprint(f));
    setChosenConnection("");
    setGrantPath("");
    setGrantAccess("read_only");
    setAllowedInput("");
    setBlockedInput("");
    setTemplateId("");
  };

  useEffect(() => {
    if (!agentId || agentId === loadedId.current) return;
    let live = true;
    loadedId.current = agentId;
    setLoading(true);
    setError("");
    api
      .workspaceGetAgent(workspaceId, agentId)
      .then((r) => {
        if (live && r) fill(r as unknown as AgentRecord);
      })
      .catch((e) => live && setError(errorText(e, "Failed to load agent.")))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
      loadedId.current = null;
    };
  }, [agentId, workspaceId]);

  useEffect(() => {
    if (agentId || newLoaded.current || dependencies.defaultExecution === undefined) return;
    newLoaded.current = true;
    fill(emptyAgentRecord(dependencies.defaultExecution));
    setLoading(false);
  }, [agentId, dependencies.defaultExecution]);

  const isNew = !agentId;
  const isMain = !!record?.isDefault;
  const dirty = !!form && baseline !== null && agentFormFingerprint(form) !== baseline;
  const onDirty = useRef(onDirtyChange);
  onDirty.current = onDirtyChange;
  const onMainConnections = useRef(onMainConnectionsChange);
  onMainConnections.current = onMainConnectionsChange;
  const editedConnections = form?.providerConnectionIds;
  useEffect(() => {
    if (isMain && editedConnections) onMainConnections.current?.(editedConnections);
  }, [isMain, editedConnections]);
  // Before the next event: a key pressed right after an edit reads the new state.
  useLayoutEffect(() => onDirty.current(dirty), [dirty]);

  const selectable = useMemo(
    () => dependencies.providerConnections.filter((c) => c.enabled && !(form?.providerConnectionIds ?? []).includes(c.id)),
    [dependencies.providerConnections, form?.providerConnectionIds],
  );
  useEffect(() => {
    if (!selectable.some((c) => c.id === chosenConnection)) setChosenConnection(selectable[0]?.id ?? "");
  }, [selectable, chosenConnection]);

  // The latest form for the handle, which the dialog calls later.
  const latest = useRef({ form, record, isNew, isMain });
  latest.current = { form, record, isNew, isMain };
  useEffect(() => {
    const validate = (): PaneResult => {
      const { form: f, isMain: main } = latest.current;
      if (!f) return { ok: true };
      const e = validateAgentForm(f, main, latest.current.record?.providerConnectionIds ?? []);
      setError(e ?? "");
      return e ? { ok: false, error: e } : { ok: true };
    };
    registerHandle({
      validate,
      submit: async () => {
        const v = validate();
        if (!v.ok) return v;
        const { form: f, record: r, isNew: creating, isMain: main } = latest.current;
        if (!f || !r) return { ok: true };
        const common = {
          workspaceId,
          description: f.description.trim(),
          selectedSkillIds: f.selectedSkillIds,
          selectedMcpServerIds: f.selectedMcpServerIds,
          providerConnectionIds: f.providerConnectionIds,
          execution: executionPayload(f) as unknown as JsonObject,
        };
        try {
          if (creating) {
            await api.workspaceCreateAgent({ ...common, name: f.name.trim(), enabled: f.enabled });
          } else {
            await api.workspaceUpdateAgent({
              ...common,
              agentId: r.id,
              name: main ? r.name || "Main" : f.name.trim(),
              enabled: main ? true : f.enabled,
            });
            setBaseline(agentFormFingerprint(f));
          }
          setError("");
          return { ok: true };
        } catch (e) {
          const text = errorText(e, "Failed to save agent.");
          setError(text);
          return { ok: false, error: text };
        }
      },
    });
  }, [registerHandle, workspaceId]);
  useEffect(() => () => registerHandle(null), [registerHandle]);

  if (loading || !form) {
    return (
      <div className="settings-pane">
        {error ? (
          <div className="banner banner-error" role="alert">
            {error}
          </div>
        ) : (
          <p className="pane-text">Loading…</p>
        )}
      </div>
    );
  }

  const set = (change: Partial<AgentForm>) => setForm((f) => (f ? { ...f, ...change } : f));
  const locked = saving || deleting;
  const connectionName = (id: string) => dependencies.providerConnections.find((c) => c.id === id && c.enabled)?.name ?? id;

  const remove = async () => {
    if (!record) return;
    if (!window.confirm(`Delete agent "${record.name}"? This cannot be undone.`)) return;
    setDeleting(true);
    setError("");
    try {
      await api.workspaceDeleteAgent(workspaceId, record.id);
      onDeleted();
    } catch (e) {
      setError(errorText(e, "Failed to delete agent."));
    } finally {
      setDeleting(false);
    }
  };

  const heading = isNew ? "Add agent" : isMain ? "Main agent" : record?.name || "Agent";
  const intro = isMain
    ? "This workspace's main agent. It's always present and runs whenever you send a message or the schedule fires."
    : isNew
      ? "Sub-agents are invoked by the main agent via delegation."
      : "Sub-agent — invoked by the main agent via delegation.";

  const prefixList = (label: string, list: string[], key: "allowedPrefixes" | "blockedPrefixes", input: string, setInput: (v: string) => void, placeholder: string, emptyText: string | null) => {
    const add = () => {
      set({ [key]: addUnique(list, input) } as Partial<AgentForm>);
      setInput("");
    };
    return (
      <div className="field">
        <span>{label}</span>
        {list.length ? (
          <ul className="chip-list" aria-label={label}>
            {list.map((p) => (
              <li key={p} className="chip">
                <code>{p}</code>
                <button type="button" className="chip-remove" aria-label={`Remove ${p}`} disabled={locked} onClick={() => set({ [key]: list.filter((x) => x !== p) } as Partial<AgentForm>)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : emptyText ? (
          <p className="pane-empty">{emptyText}</p>
        ) : null}
        <div className="add-row">
          <input
            value={input}
            placeholder={placeholder}
            aria-label={`New ${label.toLowerCase()}`}
            disabled={locked}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <button type="button" className="btn btn-small" disabled={locked} onClick={add}>
            Add
          </button>
        </div>
      </div>
    );
  };

  const addPathGrant = () => {
    if (!grantPath.trim()) return;
    set({ grants: addGrant(form.grants, grantPath, grantAccess) });
    setGrantPath("");
  };

  return (
    <div className="settings-pane agent-pane">
      <h3 className="pane-title">{heading}</h3>
      <p className="pane-text">{intro}</p>

      {isNew && dependencies.agentTemplates.length ? (
        <div className="field">
          <span>Start from template</span>
          <div className="add-row">
            <select aria-label="Start from template" value={templateId} disabled={locked} onChange={(e) => setTemplateId(e.target.value)}>
              <option value="">(no template)</option>
              {dependencies.agentTemplates.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="btn btn-small"
              disabled={!templateId || saving}
              onClick={() => {
                const t = dependencies.agentTemplates.find((x) => x.id === templateId);
                if (t) setForm((f) => (f ? applyTemplate(f, t, dependencies.defaultExecution) : f));
              }}
            >
              Apply
            </button>
          </div>
        </div>
      ) : null}

      {!isMain ? (
        <label className="field">
          <span>
            Name <span className="required">*</span>
          </span>
          <input value={form.name} maxLength={100} disabled={locked} onChange={(e) => set({ name: e.target.value })} />
        </label>
      ) : null}

      <label className="field">
        <span>Description</span>
        <textarea
          rows={5}
          value={form.description}
          disabled={locked}
          placeholder={
            isMain
              ? "Instructions for how the main agent behaves in this workspace…"
              : "What this sub-agent does and when the main agent should delegate to it…"
          }
          onChange={(e) => set({ description: e.target.value })}
        />
        <span className="field-hint">Markdown supported. Appended to the agent's system prompt at runtime.</span>
      </label>

      <div className="field">
        <span>Skills</span>
        <SkillsPicker skills={dependencies.skills} selectedIds={form.selectedSkillIds} disabled={locked} onChange={(ids) => set({ selectedSkillIds: ids })} />
      </div>

      <div className="field">
        <span>MCP servers</span>
        {dependencies.mcpServers.length === 0 ? (
          <p className="pane-empty">No MCP servers configured.</p>
        ) : (
          dependencies.mcpServers.map((s) => (
            <label key={s.id} className="check-row">
              <input
                type="checkbox"
                checked={form.selectedMcpServerIds.includes(s.id)}
                disabled={locked}
                onChange={(e) =>
                  set({
                    selectedMcpServerIds: e.target.checked
                      ? [...form.selectedMcpServerIds, s.id]
                      : form.selectedMcpServerIds.filter((x) => x !== s.id),
                  })
                }
              />{" "}
              {s.name}
            </label>
          ))
        )}
      </div>

      <div className="field">
        <span>
          Provider connections {record?.providerConnectionIds?.length ? <span className="required">*</span> : null}
        </span>
        <ul className="chip-list" aria-label="Selected provider connections">
          {form.providerConnectionIds.map((id) => (
            <li key={id} className="chip">
              {connectionName(id)}
              <button
                type="button"
                className="chip-remove"
                aria-label={`Remove ${connectionName(id)}`}
                disabled={locked}
                onClick={() => set({ providerConnectionIds: form.providerConnectionIds.filter((x) => x !== id) })}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
        {!form.providerConnectionIds.length && !record?.providerConnectionIds?.length ? (
          <span className="field-hint">None chosen: the agent runs on the first enabled connection.</span>
        ) : null}
        {selectable.length ? (
          <div className="add-row">
            <select aria-label="Provider connection to add" value={chosenConnection} disabled={locked} onChange={(e) => setChosenConnection(e.target.value)}>
              {selectable.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="btn btn-small"
              disabled={!chosenConnection || saving}
              onClick={() => {
                if (chosenConnection && !form.providerConnectionIds.includes(chosenConnection))
                  set({ providerConnectionIds: [...form.providerConnectionIds, chosenConnection] });
              }}
            >
              Add
            </button>
          </div>
        ) : null}
      </div>

      <h4 className="pane-subtitle">Local capabilities</h4>
      <p className="pane-text">
        What this agent can do on your machine. Every new agent ships with <code>$HOME</code> read-only — remove it below if you
        want this agent fully isolated.
      </p>

      <div className="field">
        <span>Additional path grants</span>
        <ul className="grant-list" aria-label="Additional path grants">
          {form.grants.map((g) => (
            <li key={g.path} className="grant-row">
              <code>{g.path}</code> <span className="chip">{g.access === "read_write" ? "RW" : "RO"}</span>{" "}
              <span className="grant-origin" title={g.origin?.reason ?? undefined}>
                {grantOriginLabel(g.origin)}
              </span>
              <button
                type="button"
                className="chip-remove"
                aria-label={`Remove grant for ${g.path}`}
                disabled={locked}
                onClick={() => set({ grants: form.grants.filter((x) => x.path !== g.path) })}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
        <div className="add-row">
          <input
            value={grantPath}
            placeholder="/home/user/project"
            aria-label="Path to grant"
            disabled={locked}
            onChange={(e) => setGrantPath(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                addPathGrant();
              }
            }}
          />
          <select aria-label="Access" value={grantAccess} disabled={locked} onChange={(e) => setGrantAccess(e.target.value as GrantAccess)}>
            <option value="read_only">Read only</option>
            <option value="read_write">Read &amp; write</option>
          </select>
          <button type="button" className="btn btn-small" disabled={!grantPath.trim() || saving} onClick={addPathGrant}>
            Add
          </button>
        </div>
      </div>

      <label className="field">
        <span>Shell access</span>
        <select value={form.shellMode} disabled={locked} onChange={(e) => set({ shellMode: e.target.value as ShellMode })}>
          <option value="off">Off</option>
          <option value="restricted">Restricted (allow/block lists)</option>
          <option value="full">Full</option>
        </select>
      </label>
      {form.shellMode === "restricted" ? (
        <>
          {prefixList("Allowed command prefixes", form.allowedPrefixes, "allowedPrefixes", allowedInput, setAllowedInput, "git status", "No allowed prefixes configured.")}
          {prefixList("Blocked command prefixes", form.blockedPrefixes, "blockedPrefixes", blockedInput, setBlockedInput, "rm -rf", null)}
        </>
      ) : null}

      <label className="check-row">
        <input type="checkbox" role="switch" checked={form.webEnabled} disabled={locked} onChange={(e) => set({ webEnabled: e.target.checked })} /> Web
        access (fetch, search)
      </label>
      <label className="check-row">
        <input
          type="checkbox"
          role="switch"
          checked={form.sessionBusAllowed}
          disabled={locked}
          onChange={(e) => set({ sessionBusAllowed: e.target.checked })}
        />{" "}
        Allow session D-Bus: desktop notifications only
      </label>
      {!isNew && !isMain ? (
        <label className="check-row">
          <input type="checkbox" role="switch" checked={form.enabled} disabled={locked} onChange={(e) => set({ enabled: e.target.checked })} /> Enabled
        </label>
      ) : null}

      <ErrorBanner error={error} />
      {!isNew && !isMain ? (
        <button type="button" className="btn btn-danger" disabled={locked} onClick={() => void remove()}>
          {deleting ? "Deleting…" : "Delete agent"}
        </button>
      ) : null}
    </div>
  );
}
