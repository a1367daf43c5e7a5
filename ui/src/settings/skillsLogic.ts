// Grouping and searching skills by their source, for the skill sources pane and the
// skills picker.
import type { SkillRecord } from "../bridge/types";

export interface SkillGroup {
  key: string;
  name: string;
  skills: SkillRecord[];
}

const collator = new Intl.Collator();

export function groupSkillsBySource(skills: SkillRecord[]): SkillGroup[] {
  const groups = new Map<string, SkillGroup>();
  for (const s of skills) {
    const key = s.sourceId || "__ungrouped__";
    let g = groups.get(key);
    if (!g) {
      g = { key, name: s.sourceName || "Other", skills: [] };
      groups.set(key, g);
    }
    g.skills.push(s);
  }
  const out = [...groups.values()];
  for (const g of out) g.skills.sort((a, b) => collator.compare(a.name, b.name));
  return out.sort((a, b) => collator.compare(a.name, b.name));
}

export function skillMatches(skill: SkillRecord, query: string): boolean {
  return skill.name.toLowerCase().includes(query) || (skill.description ?? "").toLowerCase().includes(query);
}

/** The last path segment of a folder or repository address (backslashes as slashes). */
export function lastSegment(value: string): string {
  const parts = value.replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] ?? "";
}

export function suggestRepoName(url: string): string {
  const segment = lastSegment(url) || url;
  return segment.replace(/\.git$/, "") || "Skills repo";
}

export function skillCountText(shown: number, total: number): string {
  if (shown === total) return `${total} ${total === 1 ? "skill" : "skills"}`;
  return `${shown} of ${total} skills`;
}

/** An enabled source whose scan found nothing to read: its diagnostic says why. */
export function isUnavailable(source: { enabled: boolean }, diagnostic: { ok: boolean } | undefined): boolean {
  return source.enabled && !!diagnostic && !diagnostic.ok;
}
