import { describe, expect, it } from "vitest";
import {
  addGrant,
  addUnique,
  agentFormFingerprint,
  applyTemplate,
  DEFAULT_BLOCKED_PREFIXES,
  emptyAgentRecord,
  formFromRecord,
  grantOriginLabel,
  normalizeExecutionCapabilities,
  validateAgentForm,
} from "../src/workspace/agentLogic";
import { attentionHeadline, formatRelativeAge, taskNeedsAttention, taskSummaryLine } from "../src/workspace/taskLogic";

describe("agent capabilities", () => {
  it("fills what a stored configuration lacks and cleans lists", () => {
    const e = normalizeExecutionCapabilities({
      shell: { allowedCommandPrefixes: [" git status ", "", "ls"], blockedCommandPrefixes: [] },
      filesystem: { extraPaths: [{ path: "  /data " }, { path: "   " }, { path: "/rw", access: "read_write" }] },
      web: {},
    });
    expect(e.sandbox).toEqual({ network: "enabled", sessionBus: "allow" });
    expect(e.shell.mode).toBe("off");
    expect(e.shell.allowedCommandPrefixes).toEqual(["git status", "ls"]);
    expect(e.shell.blockedCommandPrefixes).toEqual([]); // an empty list stays empty
    expect(e.filesystem.extraPaths).toEqual([
      { path: "/data", access: "read_only", origin: null },
      { path: "/rw", access: "read_write", origin: null },
    ]);
    expect(e.web.enabled).toBe(false);
    expect(normalizeExecutionCapabilities(null).shell.blockedCommandPrefixes).toEqual(DEFAULT_BLOCKED_PREFIXES);
  });

  it("is clean again when an edit is undone, and network is not part of the fingerprint", () => {
    const form = formFromRecord(emptyAgentRecord(null));
    const base = agentFormFingerprint(form);
    expect(agentFormFingerprint({ ...form, name: "  " })).toBe(base);
    expect(agentFormFingerprint({ ...form, name: "x" })).not.toBe(base);
    expect(agentFormFingerprint({ ...form, shellMode: "restricted" })).not.toBe(base);
  });

  it("adds prefixes and grants once, trimmed", () => {
    expect(addUnique(addUnique([], " git status "), "git status")).toEqual(["git status"]);
    expect(addUnique(["a"], "  ")).toEqual(["a"]);
    const grants = addGrant(addGrant([], " /p ", "read_write"), "/p", "read_only");
    expect(grants).toEqual([{ path: "/p", access: "read_write", origin: null }]);
  });

  it.each([
    [null, "Manual"],
    [{ kind: "manual" }, "Manual"],
    [{ kind: "credentialsPreset" }, "Preset"],
    [{ kind: "approval" }, "Approved"],
    [{ kind: "approval", grantedAtUnixMs: 0 }, "Approved"],
    [{ kind: "approval", grantedAtUnixMs: Date.UTC(2026, 2, 5, 12) }, "Approved Mar 5, 2026"],
    [{ kind: "other" }, "Manual"],
  ])("labels origin %j as %s", (origin, label) => expect(grantOriginLabel(origin, "en-US")).toBe(label));

  it.each([
    [false, "", ["c"], [], "Agent name is required."],
    [true, "", ["c"], [], null],
    [false, "x".repeat(101), ["c"], [], "Name must be 100 characters or less."],
    // Naming none is saved as it runs; taking the last one away is refused.
    [true, "", [], [], null],
    [false, "Helper", [], [], null],
    [false, "Helper", [], ["c"], "Select at least one provider connection."],
    [true, "", [], ["c"], "Select at least one provider connection."],
    [false, "Helper", ["c"], [], null],
  ])("validates main=%s name=%j connections=%j (named before %j)", (main, name, connections, before, want) => {
    const form = { ...formFromRecord(emptyAgentRecord(null)), name, providerConnectionIds: connections };
    expect(validateAgentForm(form, main, before)).toBe(want);
  });

  it("applies a template over name, skills and capabilities only", () => {
    const form = { ...formFromRecord(emptyAgentRecord(null)), selectedMcpServerIds: ["m"], providerConnectionIds: ["c"], enabled: false };
    const next = applyTemplate(form, { id: "t", name: "Writer", description: "Writes", defaultSkillIds: ["s:a"], defaultExecution: { web: { enabled: true } } }, null);
    expect(next.name).toBe("Writer");
    expect(next.selectedSkillIds).toEqual(["s:a"]);
    expect(next.webEnabled).toBe(true);
    expect(next.selectedMcpServerIds).toEqual(["m"]);
    expect(next.providerConnectionIds).toEqual(["c"]);
    expect(next.enabled).toBe(false);
  });
});

describe("delegated tasks", () => {
  const task = (over: object) => ({ id: "t", title: "T", status: "failed", ...over });
  it("needs attention only while failed or blocked and not yet seen or answered", () => {
    expect(taskNeedsAttention(task({}))).toBe(true);
    expect(taskNeedsAttention(task({ status: "blocked" }))).toBe(true);
    expect(taskNeedsAttention(task({ attentionAcknowledgedAt: 5 }))).toBe(false);
    expect(taskNeedsAttention(task({ userResponseAt: 5 }))).toBe(false);
    expect(taskNeedsAttention(task({ status: "completed" }))).toBe(false);
  });
  it("summarises with the error first", () => {
    expect(taskSummaryLine(task({ error: "E", resultSummary: "R", instructions: "I" }))).toBe("E");
    expect(taskSummaryLine(task({ error: "", resultSummary: "R" }))).toBe("R");
    expect(taskSummaryLine(task({}))).toBeNull();
  });
  it.each([
    [59_000, "59s ago"],
    [60_000, "1m ago"],
    [25 * 3_600_000, "1d ago"],
    [-5_000, "0s ago"],
  ])("ages %s ms as %s", (ago, text) => expect(formatRelativeAge(1_000_000_000 - ago, 1_000_000_000)).toBe(text));
  it("counts the banner", () => {
    expect(formatRelativeAge(null)).toBe("Never");
    expect(attentionHeadline(1)).toBe("1 task needs attention");
    expect(attentionHeadline(2)).toBe("2 tasks need attention");
  });
});
