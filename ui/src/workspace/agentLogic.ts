// The agent editor's pure parts: capability defaults and normalisation, the form's
// fingerprint for unsaved changes, grant origin labels and the save validation.
import type { ExecutionCapabilityConfig } from "../bridge/types";

export type ShellMode = "off" | "restricted" | "full";
export type GrantAccess = "read_only" | "read_write";

export interface GrantOrigin {
  kind: string;
  grantedAtUnixMs?: number | null;
  reason?: string | null;
}
export interface PathGrant {
  path: string;
  access: GrantAccess;
  origin: GrantOrigin | null;
}

export interface Execution {
  sandbox: { network: string; sessionBus: string };
  filesystem: { extraPaths: PathGrant[] };
  shell: { mode: ShellMode; allowedCommandPrefixes: string[]; blockedCommandPrefixes: string[] };
  web: { enabled: boolean };
}

export interface AgentRecord {
  id: string;
  isDefault: boolean;
  name: string;
  description: string;
  selectedSkillIds: string[];
  selectedMcpServerIds: string[];
  providerConnectionIds: string[];
  execution: ExecutionCapabilityConfig | Execution;
  enabled: boolean;
}

export interface AgentTemplate {
  id: string;
  name?: string;
  description?: string;
  defaultSkillIds?: string[];
  defaultExecution?: ExecutionCapabilityConfig | null;
}

export const DEFAULT_BLOCKED_PREFIXES = ["rm", "sudo", "chmod", "chown", "dd", "mkfs", "mount", "umount", "shutdown", "reboot"];

export function defaultExecutionCapabilities(): Execution {
  return {
    sandbox: { network: "enabled", sessionBus: "allow" },
    filesystem: { extraPaths: [] },
    shell: { mode: "off", allowedCommandPrefixes: [], blockedCommandPrefixes: [...DEFAULT_BLOCKED_PREFIXES] },
    web: { enabled: false },
  };
}

export function normalizePathGrants(grants: unknown[] | null | undefined): PathGrant[] {
  const out: PathGrant[] = [];
  for (const raw of grants ?? []) {
    const g = (raw ?? {}) as { path?: unknown; access?: unknown; origin?: unknown };
    const path = typeof g.path === "string" ? g.path.trim() : "";
    if (!path) continue;
    const access: GrantAccess = g.access === "read_write" ? "read_write" : "read_only";
    const origin = g.origin && typeof g.origin === "object" ? (g.origin as GrantOrigin) : null;
    out.push({ path, access, origin });
  }
  return out;
}

const cleanPrefixes = (list: string[]) => list.map((p) => p.trim()).filter((p) => p.length > 0);

export function normalizeExecutionCapabilities(config: ExecutionCapabilityConfig | Execution | null | undefined): Execution {
  const d = defaultExecutionCapabilities();
  const c = (config ?? {}) as ExecutionCapabilityConfig;
  return {
    sandbox: {
      network: c.sandbox?.network || d.sandbox.network,
      sessionBus: c.sandbox?.sessionBus || d.sandbox.sessionBus,
    },
    filesystem: { extraPaths: normalizePathGrants(c.filesystem?.extraPaths as unknown[] | undefined) },
    shell: {
      mode: (c.shell?.mode || d.shell.mode) as ShellMode,
      allowedCommandPrefixes: cleanPrefixes(c.shell?.allowedCommandPrefixes ?? d.shell.allowedCommandPrefixes),
      blockedCommandPrefixes: cleanPrefixes(c.shell?.blockedCommandPrefixes ?? d.shell.blockedCommandPrefixes),
    },
    web: { enabled: c.web?.enabled === true },
  };
}

export function emptyAgentRecord(execution: ExecutionCapabilityConfig | Execution | null | undefined): AgentRecord {
  return {
    id: "",
    isDefault: false,
    name: "",
    description: "",
    selectedSkillIds: [],
    selectedMcpServerIds: [],
    providerConnectionIds: [],
    execution: execution ?? defaultExecutionCapabilities(),
    enabled: true,
  };
}

export interface AgentForm {
  name: string;
  description: string;
  selectedSkillIds: string[];
  selectedMcpServerIds: string[];
  providerConnectionIds: string[];
  grants: PathGrant[];
  sessionBusAllowed: boolean;
  shellMode: ShellMode;
  allowedPrefixes: string[];
  blockedPrefixes: string[];
  webEnabled: boolean;
  enabled: boolean;
}

export function formFromRecord(record: AgentRecord): AgentForm {
  const e = normalizeExecutionCapabilities(record.execution);
  return {
    name: record.name ?? "",
    description: record.description ?? "",
    selectedSkillIds: record.selectedSkillIds ?? [],
    selectedMcpServerIds: record.selectedMcpServerIds ?? [],
    providerConnectionIds: record.providerConnectionIds ?? [],
    grants: e.filesystem.extraPaths,
    sessionBusAllowed: e.sandbox.sessionBus === "allow",
    shellMode: e.shell.mode,
    allowedPrefixes: e.shell.allowedCommandPrefixes,
    blockedPrefixes: e.shell.blockedCommandPrefixes,
    webEnabled: e.web.enabled,
    enabled: record.enabled !== false,
  };
}

export function executionPayload(f: AgentForm): Execution {
  return {
    sandbox: { network: "enabled", sessionBus: f.sessionBusAllowed ? "allow" : "deny" },
    filesystem: { extraPaths: f.grants },
    shell: { mode: f.shellMode, allowedCommandPrefixes: f.allowedPrefixes, blockedCommandPrefixes: f.blockedPrefixes },
    web: { enabled: f.webEnabled },
  };
}

export function agentFormFingerprint(f: AgentForm): string {
  return JSON.stringify([
    f.name.trim(),
    f.description.trim(),
    f.selectedSkillIds,
    f.selectedMcpServerIds,
    f.providerConnectionIds,
    {
      sandbox: { sessionBus: f.sessionBusAllowed ? "allow" : "deny" },
      filesystem: { extraPaths: f.grants },
      shell: { mode: f.shellMode, allowedCommandPrefixes: f.allowedPrefixes, blockedCommandPrefixes: f.blockedPrefixes },
      web: { enabled: f.webEnabled },
    },
    f.enabled,
  ]);
}

export function grantOriginLabel(origin: GrantOrigin | null | undefined, locale?: string): string {
  if (!origin || origin.kind === "manual") return "Manual";
  if (origin.kind === "credentialsPreset") return "Preset";
  if (origin.kind === "approval") {
    if (!origin.grantedAtUnixMs) return "Approved";
    const date = new Date(origin.grantedAtUnixMs).toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" });
    return `Approved ${date}`;
  }
  return "Manual";
}

/**
 * The save's refusal, or null. A profile that names no provider connection runs on the first
 * enabled one and is saved so (the main agent on its first day); only taking the last one
 * away from a profile that named some is refused.
 */
export function validateAgentForm(f: AgentForm, isMain: boolean, namedBefore: readonly string[] = []): string | null {
  const name = f.name.trim();
  if (!isMain && !name) return "Agent name is required.";
  if ([...name].length > 100) return "Name must be 100 characters or less.";
  if (f.providerConnectionIds.length === 0 && namedBefore.length > 0) return "Select at least one provider connection.";
  return null;
}

/** Appends the trimmed text unless it is empty or listed already. */
export function addUnique(list: string[], text: string): string[] {
  const t = text.trim();
  if (!t || list.includes(t)) return list;
  return [...list, t];
}

export function addGrant(grants: PathGrant[], path: string, access: GrantAccess): PathGrant[] {
  const p = path.trim();
  if (!p || grants.some((g) => g.path === p)) return grants;
  return [...grants, { path: p, access, origin: null }];
}

/** A template's name, description, skills and capabilities over the form; the rest stays. */
export function applyTemplate(f: AgentForm, t: AgentTemplate, fallback: ExecutionCapabilityConfig | null | undefined): AgentForm {
  const e = normalizeExecutionCapabilities(t.defaultExecution ?? fallback ?? defaultExecutionCapabilities());
  return {
    ...f,
    name: t.name ?? "",
    description: t.description ?? "",
    selectedSkillIds: [...(t.defaultSkillIds ?? [])],
    grants: e.filesystem.extraPaths,
    sessionBusAllowed: e.sandbox.sessionBus === "allow",
    shellMode: e.shell.mode,
    allowedPrefixes: e.shell.allowedCommandPrefixes,
    blockedPrefixes: e.shell.blockedCommandPrefixes,
    webEnabled: e.web.enabled,
  };
}
