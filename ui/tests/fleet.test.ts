import { describe, expect, it } from "vitest";
import type { WorkspaceListItem } from "../src/bridge/types";
import {
  applyAttention,
  fleetCounters,
  mostRecentWorkspace,
  parseArtifactDrag,
  railSections,
  scheduleSummaryLabel,
  showSectionHeadings,
  sumCounts,
  workspaceWord,
} from "../src/fleet/fleetModel";
import { pathGrantToast, permissionToast, pushToast, questionToast, taskToast, workspaceOnScreen } from "../src/layout/toasts";

const ws = (id: string, extra: Partial<WorkspaceListItem> = {}): WorkspaceListItem => ({ id, title: id, updatedAt: 0, ...extra });

describe("fleet counters", () => {
  it("counts running by tasks or active runs and attention by tasks or decisions", () => {
    const list = [
      ws("a", { scheduleEnabled: true, runningTaskCount: 1 }),
      ws("b"),
      ws("c", { attentionTaskCount: 2 }),
      ws("d"),
    ];
    expect(fleetCounters(list, { b: 1 }, { d: 3 })).toEqual({ total: 4, periodic: 1, running: 2, attention: 2 });
  });

  it.each([
    [0, "workspaces"],
    [1, "workspace"],
    [2, "workspaces"],
  ])("%i %s", (n, word) => expect(workspaceWord(n)).toBe(word));

  it("attention events set, replace and remove counts", () => {
    let map: Record<string, number> = {};
    map = applyAttention(map, { workspaceId: "w", pendingCount: 2 });
    map = applyAttention(map, { workspaceId: null, pendingCount: 1 });
    expect(map).toEqual({ w: 2, __null: 1 });
    expect(applyAttention(map, { workspaceId: "w", pendingCount: "3" as never })).toBe(map);
    map = applyAttention(map, { workspaceId: "w", pendingCount: 0 });
    expect(map).toEqual({ __null: 1 });
    expect(sumCounts({ w: 2 }, { w: 1, x: 1 })).toEqual({ w: 3, x: 1 });
  });

  it("the fleet home opens the most recently updated workspace, first on ties", () => {
    expect(mostRecentWorkspace([ws("a", { updatedAt: 5 }), ws("b", { updatedAt: 9 }), ws("c", { updatedAt: 9 })])?.id).toBe("b");
    expect(mostRecentWorkspace([ws("a", { updatedAt: undefined }), ws("b", { updatedAt: undefined })])?.id).toBe("a");
    expect(mostRecentWorkspace([])).toBeNull();
  });
});

describe("rail", () => {
  const opts = { filter: "", collapsed: false, selectedId: null, attention: {}, activeRuns: {} };

  it("a failed task and a pending request: critical, badge 2, needs attention", () => {
    const [section] = railSections([ws("a", { failedTaskCount: 1, starred: true })], { ...opts, attention: { a: 1 } });
    expect(section.name).toBe("Needs attention");
    expect(section.rows[0]).toMatchObject({ activity: "critical", attentionNumber: 2 });
  });

  it("sorts newest first and hides headings when all are recent", () => {
    const sections = railSections([ws("old", { updatedAt: 1 }), ws("new", { updatedAt: 2 })], opts);
    expect(sections.map((s) => s.rows.map((r) => r.workspace.id))).toEqual([["new", "old"]]);
    expect(showSectionHeadings(sections, false)).toBe(false);
    expect(showSectionHeadings(railSections([ws("s", { starred: true })], opts), false)).toBe(true);
  });

  it("filters by title only while expanded", () => {
    const list = [ws("Alpha"), ws("beta")];
    expect(railSections(list, { ...opts, filter: " ALP " })[0].rows).toHaveLength(1);
    expect(railSections(list, { ...opts, filter: "zzz" })).toEqual([]);
    expect(railSections(list, { ...opts, filter: "zzz", collapsed: true })[0].rows).toHaveLength(2);
  });

  it.each([
    [{ type: "interval", intervalMinutes: 30 }, "every 30m"],
    [{ type: "interval", intervalMinutes: 0 }, null],
    [{ type: "cron", expression: " 0 9 * * * " }, "cron: 0 9 * * *"],
    [{ type: "cron", expression: "  " }, null],
    [null, null],
  ])("schedule %j → %s", (kind, label) => expect(scheduleSummaryLabel(kind as never)).toBe(label));

  it("schedule line reads Scheduled or Paused without a summary", () => {
    const [s] = railSections([ws("a", { scheduleEnabled: true, scheduleKind: { type: "interval", intervalMinutes: 0 } })], opts);
    expect(s.rows[0].scheduleLine).toBe("Scheduled");
    const [p] = railSections([ws("a", { scheduleEnabled: true, schedulePaused: true })], opts);
    expect(p.rows[0].scheduleLine).toBe("Paused");
  });

  it("the selected workspace never shows as unread", () => {
    const [s] = railSections([ws("a", { unread: true }), ws("b", { unread: true })], { ...opts, selectedId: "a" });
    expect(s.rows.map((r) => [r.workspace.id, r.unread])).toEqual([
      ["a", false],
      ["b", true],
    ]);
  });

  it.each([
    ['{"workspaceId":"w","path":"a.md","kind":"file","name":"a.md"}', true],
    ['{"workspaceId":"w","path":"a.md","kind":"file"}', false],
    ["not json", false],
  ])("artifact drag %s", (raw, ok) => expect(parseArtifactDrag(raw) !== null).toBe(ok));
});

describe("toasts", () => {
  it("permission and path toasts clip long text to 79 characters and an ellipsis", () => {
    const long = "x".repeat(100);
    expect(permissionToast({ requestId: "r", workspaceId: "w", agentName: "", command: long })).toMatchObject({
      id: "perm:r",
      title: "Agent",
      badge: "Approval",
      body: `Needs approval to run \`${"x".repeat(79)}…\``,
    });
    expect(permissionToast({ requestId: "r", workspaceId: "w", command: "  " })?.body).toBe("Needs approval to run a shell command.");
    expect(pathGrantToast({ requestId: "p", workspaceId: "w", agentName: "Ada", requestedPath: "/etc" })).toMatchObject({
      id: "path:p",
      title: "Ada",
      badge: "Path access",
      body: "Needs filesystem access to `/etc`",
    });
    expect(permissionToast({ requestId: "r" })).toBeNull();
  });

  it("an agent's question gets a toast of its own, as a permission does", () => {
    const asked = (payload: object, workspaceId: string | null = "w") =>
      questionToast({ sessionId: "s", runId: "r", workspaceId, timestamp: 0, event: { type: "ask_user_requested", payload } } as never);
    expect(asked({ pending_id: "q1", question: `  ${"y".repeat(100)} ` })).toMatchObject({
      id: "ask:q1",
      workspaceId: "w",
      badge: "Question",
      body: `Asks: ${"y".repeat(79)}…`,
    });
    expect(asked({ pending_id: "q1", question: " " })?.body).toBe("Asks you a question.");
    expect(asked({ pending_id: "q1", question: "Which?" }, null)).toBeNull();
    expect(asked({ question: "Which?" })).toBeNull();
    expect(questionToast({ sessionId: "s", workspaceId: "w", event: { type: "ask_user_resolved", payload: { pending_id: "q1" } } } as never)).toBeNull();
  });

  it("task toasts fall back on title, status and body", () => {
    expect(taskToast({ taskId: "t", workspaceId: "w" }, 77)).toMatchObject({
      id: "t:77",
      title: "Workspace task",
      badge: "Blocked",
      critical: true,
      body: "Open the workspace to inspect the task.",
    });
    expect(taskToast({ taskId: "t", workspaceId: "w", status: "completed", summary: "done", updatedAt: 5 })).toMatchObject({
      id: "t:5",
      badge: "completed",
      critical: false,
      body: "done",
    });
  });

  it("keeps the four newest and replaces a repeated toast", () => {
    let list = [] as ReturnType<typeof pushToast>["list"];
    for (let i = 0; i < 5; i++) list = pushToast(list, permissionToast({ requestId: `${i}`, workspaceId: "w" })!, () => false).list;
    expect(list.map((t) => t.id)).toEqual(["perm:4", "perm:3", "perm:2", "perm:1"]);
    const again = permissionToast({ requestId: "2", workspaceId: "w" })!;
    const { list: next, dropped } = pushToast(list, again, (t) => t.id === again.id);
    expect(next.map((t) => t.id)).toEqual(["perm:2", "perm:4", "perm:3", "perm:1"]);
    expect(dropped.map((t) => t.id)).toEqual(["perm:2"]);
  });

  it.each([
    ["/workspace/a%20b", "a b"],
    ["/workspace/w/extra", "w"],
    ["/fleet", null],
  ])("workspace on screen at %s", (path, id) => expect(workspaceOnScreen(path)).toBe(id));
});
