// The "Skills" tab: skill sources (a local folder or a git repository), the skills found
// in each with its diagnostic, refresh, enable or disable, delete, and search.
import { useCallback, useEffect, useMemo, useState } from "react";
import { skillsCatalog, skillSourceAdd, skillSourceDelete, skillSourceRefresh, skillSourceSetEnabled } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { JsonObject, SkillRecord } from "../bridge/types";
import { openFileDialog } from "../shared/fileDialogs";
import { isUnavailable, lastSegment, skillCountText, suggestRepoName } from "./skillsLogic";
import { ErrorBanner } from "../shared/ErrorBanner";
import { reportFailure } from "../layout/sessionEnded";

interface SourceView {
  id: string;
  name: string;
  enabled: boolean;
  managedKind?: string | null;
  source: { kind?: string; path?: string; uri?: string; reference?: string | null; local_path?: string | null };
}
interface Diagnostic {
  sourceId: string;
  ok: boolean;
  message?: string | null;
}

const collator = new Intl.Collator();

export function SkillsSettings() {
  const [sources, setSources] = useState<SourceView[]>([]);
  const [skills, setSkills] = useState<SkillRecord[]>([]);
  const [diagnostics, setDiagnostics] = useState<Diagnostic[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [kind, setKind] = useState<"local" | "git">("local");
  const [name, setName] = useState("");
  const [directory, setDirectory] = useState("");
  const [url, setUrl] = useState("");
  const [ref, setRef] = useState("");
  const [adding, setAdding] = useState(false);
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [toggling, setToggling] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const c = await skillsCatalog();
      setSources((c.sources as unknown as SourceView[]) ?? []);
      setSkills((c.skills as unknown as SkillRecord[]) ?? []);
      setDiagnostics((c.diagnostics as unknown as Diagnostic[]) ?? []);
    } catch (e) {
      reportFailure("[SkillsSettings] Failed to load skills catalog:", e);
      setError(errorText(e, "Failed to load skill catalog."));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const query = search.trim().toLowerCase();
  const shown = useMemo(() => {
    const bySource = new Map<string, SkillRecord[]>();
    for (const s of skills) bySource.set(s.sourceId, [...(bySource.get(s.sourceId) ?? []), s]);
    for (const list of bySource.values()) list.sort((a, b) => collator.compare(a.name, b.name));
    return sources
      .map((src) => {
        const all = bySource.get(src.id) ?? [];
        if (!query) return { src, all, visible: all };
        if (src.name.toLowerCase().includes(query)) return { src, all, visible: all };
        const visible = all.filter((s) => s.name.toLowerCase().includes(query) || (s.description ?? "").toLowerCase().includes(query));
        return { src, all, visible };
      })
      .filter((x) => !query || x.visible.length > 0 || x.src.name.toLowerCase().includes(query));
  }, [skills, sources, query]);
  const shownCount = shown.reduce((n, x) => n + x.visible.length, 0);

  const chooseDirectory = async () => {
    const picked = await openFileDialog({ directory: true, multiple: false, title: "Select skill source directory" });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path || typeof path !== "string") return;
    setDirectory(path);
    if (!name.trim()) setName(lastSegment(path));
  };

  const add = async () => {
    const n = name.trim(), d = directory.trim(), u = url.trim(), r = ref.trim();
    if (adding || !n || (kind === "local" && !d) || (kind === "git" && !u)) return;
    setAdding(true);
    setError(null);
    try {
      const request: JsonObject = kind === "local" ? { kind, name: n, path: d } : { kind, name: n, uri: u };
      if (kind === "git" && r) request.reference = r;
      await skillSourceAdd(request);
      setName("");
      setDirectory("");
      setUrl("");
      setRef("");
      setFormOpen(false);
      await load();
    } catch (e) {
      reportFailure("[SkillsSettings] Failed to add skill source:", e);
      setError(errorText(e, "Failed to add skill source."));
    } finally {
      setAdding(false);
    }
  };

  const act = async (busy: string | null, set: (id: string | null) => void, id: string, call: () => Promise<unknown>, tag: string, fallback: string) => {
    if (busy) return;
    set(id);
    setError(null);
    try {
      await call();
      await load();
    } catch (e) {
      reportFailure(`[SkillsSettings] ${tag}`, e);
      setError(errorText(e, fallback));
    } finally {
      set(null);
    }
  };

  const canAdd = !adding && !!name.trim() && (kind === "local" ? !!directory.trim() : !!url.trim());
  return (
    <div className="settings-pane skills-settings">
      <div className="pane-header">
        <div>
          <h3 className="pane-title">Skills</h3>
          <p className="pane-text">Register skill repositories and assign discovered skills to agents.</p>
        </div>
        <button type="button" className="btn" onClick={() => setFormOpen((o) => !o)}>
          {formOpen ? "Cancel" : "+ Add source"}
        </button>
      </div>
      <ErrorBanner error={error} />
      {formOpen ? (
        <form
          className="skill-source-form"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <div className="segmented">
            {(["local", "git"] as const).map((k) => (
              <button
                key={k}
                type="button"
                className={`btn${kind === k ? " selected" : ""}`}
                aria-pressed={kind === k}
                onClick={() => {
                  setKind(k);
                  if (k === "git" && !name.trim() && url.trim()) setName(suggestRepoName(url.trim()));
                }}
              >
                {k === "local" ? "Local" : "Git"}
              </button>
            ))}
          </div>
          <label className="field">
            <span>Name</span>
            <input placeholder="Company skills" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          {kind === "local" ? (
            <label className="field">
              <span>Directory</span>
              <div className="field-row">
                <input placeholder="/path/to/skills" value={directory} onChange={(e) => setDirectory(e.target.value)} />
                <button type="button" className="btn" title="Choose directory" aria-label="Choose directory" onClick={() => void chooseDirectory()}>
                  📁
                </button>
              </div>
            </label>
          ) : (
            <>
              <label className="field">
                <span>Repository URL</span>
                <input
                  placeholder="https://github.com/your-org/skills.git"
                  value={url}
                  onChange={(e) => {
                    setUrl(e.target.value);
                    if (!name.trim()) setName(suggestRepoName(e.target.value));
                  }}
                />
              </label>
              <label className="field">
                <span>Ref</span>
                <input placeholder="main, tag, or commit" value={ref} onChange={(e) => setRef(e.target.value)} />
              </label>
            </>
          )}
          <button type="submit" className="btn btn-primary" disabled={!canAdd}>
            {adding ? "Adding..." : "Add Source"}
          </button>
        </form>
      ) : null}
      {loading ? (
        <p className="pane-empty">Loading skills...</p>
      ) : sources.length === 0 ? (
        <p className="pane-empty">No skill sources configured. Add one to discover SKILL.md files.</p>
      ) : (
        <section className="skill-sources" aria-label="Sources">
          <div className="pane-header">
            <h4>
              Sources <span className="chip">{sources.length}</span>
            </h4>
            <span className="field-hint">{skillCountText(shownCount, skills.length)}</span>
            <input placeholder="Search skills…" aria-label="Search skills" value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          {query && shown.length === 0 ? <p className="pane-empty">No skills match “{search.trim()}”.</p> : null}
          {shown.map(({ src, all, visible }) => {
            const open = !!query || !collapsed.has(src.id);
            const diag = diagnostics.find((d) => d.sourceId === src.id);
            const isGit = src.source.kind === "git";
            const location = isGit ? src.source.uri || src.source.local_path || "" : src.source.path || "";
            return (
              <div key={src.id} className="skill-source-card" data-source-id={src.id}>
                <div className="skill-source-header">
                  <button
                    type="button"
                    className="icon-button"
                    aria-expanded={open}
                    aria-label={`Toggle ${src.name}`}
                    disabled={!!query}
                    onClick={() =>
                      setCollapsed((c) => {
                        const next = new Set(c);
                        if (next.has(src.id)) next.delete(src.id);
                        else next.add(src.id);
                        return next;
                      })
                    }
                  >
                    {open ? "▾" : "▸"}
                  </button>
                  <strong>{src.name}</strong>
                  <span className="chip">{src.enabled ? "Enabled" : "Disabled"}</span>
                  {isUnavailable(src, diag) ? <span className="chip chip-unavailable">Unavailable</span> : null}
                  <span className="chip">{src.source.kind || "local"}</span>
                  {src.managedKind === "bundled" ? <span className="chip">Default</span> : null}
                  <span className="field-hint">{skillCountText(visible.length, all.length)}</span>
                  <span className="skill-source-actions">
                    {isGit ? (
                      <button
                        type="button"
                        className="btn"
                        disabled={refreshing === src.id}
                        onClick={() => void act(refreshing, setRefreshing, src.id, () => skillSourceRefresh(src.id), "Failed to refresh skill source:", "Failed to refresh skill source.")}
                      >
                        {refreshing === src.id ? "Refreshing..." : "Refresh"}
                      </button>
                    ) : null}
                    <button
                      type="button"
                      className="btn"
                      disabled={toggling === src.id}
                      onClick={() => void act(toggling, setToggling, src.id, () => skillSourceSetEnabled(src.id, !src.enabled), "Failed to update skill source:", "Failed to update skill source.")}
                    >
                      {src.enabled ? "Disable" : "Enable"}
                    </button>
                    {!src.managedKind ? (
                      <button
                        type="button"
                        className="btn btn-danger"
                        disabled={deleting === src.id}
                        onClick={() => void act(deleting, setDeleting, src.id, () => skillSourceDelete(src.id), "Failed to delete skill source:", "Failed to delete skill source.")}
                      >
                        {deleting === src.id ? "Deleting..." : "Delete"}
                      </button>
                    ) : null}
                  </span>
                </div>
                {diag?.message ? <p className={diag.ok ? "field-hint" : "banner banner-error"}>{diag.message}</p> : null}
                {open ? (
                  <div className="skill-source-body">
                    <p className="field-hint">{location}</p>
                    {src.managedKind === "bundled" ? <p className="field-hint">Read-only. Refresh pulls updates from the VEXA skills repository.</p> : null}
                    {isGit && src.source.reference ? <p className="field-hint">Ref: {src.source.reference}</p> : null}
                    {visible.length === 0 ? (
                      <p className="pane-empty">No SKILL.md files discovered.</p>
                    ) : (
                      <ul className="skill-list">
                        {visible.map((s) => (
                          <li key={s.id}>
                            <strong>{s.name}</strong>
                            {s.description ? <span className="field-hint"> {s.description}</span> : null} <code>{s.sourcePath}</code>
                          </li>
                        ))}
                      </ul>
                    )}
                  </div>
                ) : null}
              </div>
            );
          })}
        </section>
      )}
    </div>
  );
}
