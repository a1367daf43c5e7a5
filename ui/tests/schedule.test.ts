import { describe, expect, it } from "vitest";
import {
  formatRunCountdown,
  intervalHint,
  intervalLabel,
  normalizeScheduleKind,
  previewErrorText,
  sameKind,
  scheduledRunsHaveConnection,
  validateSchedule,
} from "../src/workspace/scheduleLogic";
import { CommandFailure } from "../src/bridge/transport";
import { groupSkillsBySource, skillCountText, suggestRepoName, lastSegment } from "../src/settings/skillsLogic";

describe("schedule working copy", () => {
  it("normalizes stored kinds", () => {
    expect(normalizeScheduleKind(null)).toEqual({ type: "interval", intervalMinutes: 30 });
    expect(normalizeScheduleKind({ type: "cron", expression: "0 9 * * *" })).toEqual({ type: "cron", expression: "0 9 * * *", timezone: "" });
    expect(sameKind(normalizeScheduleKind({ type: "interval", intervalMinutes: 45 }), { type: "interval", intervalMinutes: 45 })).toBe(true);
  });
  it("labels intervals, keeping unknown values", () => {
    expect(intervalLabel(0)).toBe("On demand");
    expect(intervalLabel(45)).toBe("30 minutes");
    expect(intervalLabel(1440)).toBe("24 hours");
  });
  it.each([
    [false, { type: "interval", intervalMinutes: 0 }, { ok: true, payload: null }],
    [true, { type: "interval", intervalMinutes: 0 }, { ok: false, error: "Interval must be between 1 minute and 24 hours." }],
    [true, { type: "interval", intervalMinutes: 45 }, { ok: true, payload: { type: "interval", intervalMinutes: 45 } }],
    [true, { type: "cron", expression: " ", timezone: "" }, { ok: false, error: "Cron expression is required." }],
    [true, { type: "cron", expression: "0 9 * * *", timezone: " " }, { ok: false, error: "Timezone is required." }],
    [true, { type: "cron", expression: " 0 9 * * * ", timezone: " UTC " }, { ok: true, payload: { type: "cron", expression: "0 9 * * *", timezone: "UTC" } }],
  ] as const)("validates %s %j", (enabled, kind, want) => expect(validateSchedule(enabled, kind as never)).toEqual(want));
  it.each([
    [20_000, "in 0m"],
    [90 * 60_000, "in 2h"],
    [50 * 86_400_000, ""],
    [-1, "now"],
    [30 * 60_000, "in 30m"],
  ])("counts down %s ms as %j", (d, text) => expect(formatRunCountdown(1_000_000 + d, 1_000_000)).toBe(text));
});

describe("the connection of scheduled runs", () => {
  const on = { id: "a", enabled: true };
  const off = { id: "b", enabled: false };
  it.each([
    ["names none: the one chat takes", [], [off, on], true],
    ["names none and none is enabled", [], [off], false],
    ["names an enabled one", ["a"], [on], true],
    ["names only a disabled one", ["b"], [off, on], false],
    ["names one that is gone", ["gone"], [on], false],
    ["connections not loaded yet", ["b"], null, null],
  ])("%s", (_, ids, connections, expected) => {
    expect(scheduledRunsHaveConnection(ids as string[], connections)).toBe(expected);
  });
});

describe("schedule texts", () => {
  it.each([
    [5, "Fires 5 minutes after the previous completion. Use Cron for fixed-time schedules."],
    [60, "Fires 1 hour after the previous completion. Use Cron for fixed-time schedules."],
    [45, "Fires 45 minutes after the previous completion. Use Cron for fixed-time schedules."],
  ])("the hint of %s minutes names it", (m, text) => expect(intervalHint(m)).toBe(text));

  it.each([
    [new CommandFailure("Invalid cron expression: Invalid expression: Invalid cron expression.", "invalid_input"), " 0 9 * * foo ", "“0 9 * * foo” is not a valid cron expression."],
    [new CommandFailure("Unknown IANA timezone: `Mars/Base`", "other"), "0 9 * * *", "Unknown IANA timezone: `Mars/Base`"],
    // Only the kind says the expression is at fault, not the words.
    [new CommandFailure("Invalid cron expression: seen in a zone name", "other"), "0 9 * * *", "Invalid cron expression: seen in a zone name"],
    [new CommandFailure("", "other"), "0 9 * * *", "Invalid schedule."],
  ])("a failed preview %o reads as one sentence", (error, expression, text) => expect(previewErrorText(error, expression)).toBe(text));
});

describe("skill grouping", () => {
  const skill = (id: string, name: string, sourceId: string, sourceName: string) => ({ id, name, sourceId, sourceName });
  it("groups by source, sorted by name, unsourced under Other", () => {
    const groups = groupSkillsBySource([skill("b:1", "zeta", "b", "Beta"), skill("a:1", "b", "a", "Alpha"), skill("a:2", "a", "a", "Alpha"), skill("x", "o", "", "")]);
    expect(groups.map((g) => g.name)).toEqual(["Alpha", "Beta", "Other"]);
    expect(groups[0].skills.map((s) => s.name)).toEqual(["a", "b"]);
  });
  it("suggests names from folders and repositories", () => {
    expect(lastSegment("C:\\skills\\team\\")).toBe("team");
    expect(suggestRepoName("https://example.com/org/skills.git/")).toBe("skills");
    expect(suggestRepoName("https://example.com/org/.git")).toBe("Skills repo");
    expect(skillCountText(1, 1)).toBe("1 skill");
    expect(skillCountText(2, 5)).toBe("2 of 5 skills");
  });
});
