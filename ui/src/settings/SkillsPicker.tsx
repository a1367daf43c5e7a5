// Chooses an agent's skills: grouped by source, with search, a tally, chips for the chosen
// ones and per-group "Select all". Holds no selection of its own.
import { useMemo, useState } from "react";
import type { SkillRecord } from "../bridge/types";
import { groupSkillsBySource, skillMatches } from "./skillsLogic";

export function SkillsPicker({
  skills,
  selectedIds,
  onChange,
  disabled = false,
  label = "Skills",
}: {
  skills: SkillRecord[];
  selectedIds: string[];
  onChange: (ids: string[]) => void;
  disabled?: boolean;
  label?: string;
}) {
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const groups = useMemo(() => groupSkillsBySource(skills), [skills]);
  if (skills.length === 0) return <p className="pane-empty">No skills available. Add a skill source in app settings.</p>;

  const query = search.trim().toLowerCase();
  const shownGroups = groups
    .map((g) => ({ ...g, skills: query ? g.skills.filter((s) => skillMatches(s, query)) : g.skills }))
    .filter((g) => g.skills.length > 0);
  const known = new Set(skills.map((s) => s.id));
  const selected = new Set(selectedIds);
  const chosen = skills.filter((s) => selected.has(s.id));
  const lower = label.toLowerCase();
  const toggle = (id: string) => onChange(selected.has(id) ? selectedIds.filter((x) => x !== id) : [...selectedIds, id]);

  return (
    <div className="skills-picker">
      <div className="skills-picker-toolbar">
        <input placeholder="Search skills…" aria-label={`Search ${lower}`} value={search} disabled={disabled} onChange={(e) => setSearch(e.target.value)} />
        <span className="field-hint">
          {selectedIds.filter((id) => known.has(id)).length} of {skills.length} selected
        </span>
        {chosen.length > 0 ? (
          <button type="button" className="link-button" disabled={disabled} onClick={() => onChange([])}>
            Clear all
          </button>
        ) : null}
      </div>
      {chosen.length > 0 ? (
        <ul className="chip-row" aria-label={`Selected ${lower}`}>
          {chosen.map((s) => (
            <li key={s.id} className="chip">
              {s.name}
              <button type="button" className="link-button" aria-label={`Remove ${s.name}`} disabled={disabled} onClick={() => toggle(s.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="skills-picker-groups" style={{ maxHeight: 320, overflowY: "auto" }}>
        {query && shownGroups.length === 0 ? <p className="pane-empty">No skills match “{search.trim()}”.</p> : null}
        {shownGroups.map((g) => {
          const open = !!query || !collapsed.has(g.key);
          const inGroup = g.skills.filter((s) => selected.has(s.id)).length;
          const all = inGroup === g.skills.length;
          return (
            <div key={g.key} className="skills-picker-group">
              <div className="skills-picker-group-header">
                <button
                  type="button"
                  className="link-button"
                  aria-expanded={open}
                  disabled={!!query}
                  onClick={() =>
                    setCollapsed((c) => {
                      const next = new Set(c);
                      if (next.has(g.key)) next.delete(g.key);
                      else next.add(g.key);
                      return next;
                    })
                  }
                >
                  {open ? "▾" : "▸"} {g.name} {inGroup}/{g.skills.length}
                </button>
                <button
                  type="button"
                  className="link-button"
                  disabled={disabled}
                  onClick={() => {
                    const ids = g.skills.map((s) => s.id);
                    if (all) onChange(selectedIds.filter((id) => !ids.includes(id)));
                    else {
                      const add = ids.filter((id) => !selected.has(id));
                      if (add.length) onChange([...selectedIds, ...add]);
                    }
                  }}
                >
                  {all ? "Clear" : "Select all"}
                </button>
              </div>
              {open
                ? g.skills.map((s) => (
                    <label key={s.id} className="field field-check skills-picker-row">
                      <input type="checkbox" checked={selected.has(s.id)} disabled={disabled} onChange={() => toggle(s.id)} />
                      <span>{s.name}</span>
                      {s.description ? (
                        <span className="field-hint skills-picker-description" title={s.description}>
                          {s.description}
                        </span>
                      ) : null}
                    </label>
                  ))
                : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}
