import { describe, expect, it } from "vitest";
import type { PermissionRequest } from "../src/bridge/types";
import {
  accessAllowed,
  allowAllAlways,
  canSubmitAskUser,
  composeAskUserAnswer,
  denyAll,
  emptyAskUserForm,
  initialSegmentForms,
  isBroadPath,
  isSensitivePath,
  mergeRequests,
  pathFormValid,
  pathWarning,
  segmentDecisions,
  type SegmentForm,
} from "../src/decisions/decisionModel";
import type { PendingAskUser } from "../src/stores/sessionState";

const request = (segments: Array<[string, string]>): PermissionRequest => ({
  requestId: "r",
  workspaceId: "w",
  agentName: null,
  command: segments.map(([t]) => t).join(" | "),
  segments: segments.map(([text, suggestedPrefix]) => ({ text, kind: "simple", suggestedPrefix })),
});

describe("shell-permission decisions", () => {
  it("submits only once every segment is decided, in segment order", () => {
    const r = request([["git status", "git status"], ["wc -l", "wc"], ["sort", "sort"]]);
    let forms = initialSegmentForms(r);
    forms = forms.map((f, i): SegmentForm => (i < 2 ? { ...f, decision: "allowOnce" } : f));
    expect(segmentDecisions(r, forms)).toBeNull();
    forms[2] = { ...forms[2], decision: "denyOnce" };
    expect(segmentDecisions(r, forms)).toEqual([{ kind: "allowOnce" }, { kind: "allowOnce" }, { kind: "denyOnce" }]);
  });

  it("a lasting choice carries the trimmed prefix, or the segment's text without one", () => {
    const r = request([["./build.sh --fast", ""], ["git log", "git log"]]);
    const forms: SegmentForm[] = [
      { prefix: "", decision: "denyAlways" },
      { prefix: "  git  log ", decision: "allowAlways" },
    ];
    expect(segmentDecisions(r, forms)).toEqual([
      { kind: "denyAlways", scope: "agent", prefix: "./build.sh --fast" },
      { kind: "allowAlways", scope: "agent", prefix: "git  log" },
    ]);
  });

  it("allow all saves each persistable prefix and falls back to allow-once; deny all denies each", () => {
    const r = request([["npm test", "npm test"], ["$(make)", ""]]);
    expect(allowAllAlways(r, undefined)).toEqual([{ kind: "allowAlways", scope: "agent", prefix: "npm test" }, { kind: "allowOnce" }]);
    expect(allowAllAlways(r, [{ prefix: " npm ", decision: null }, { prefix: "", decision: null }])[0]).toEqual({
      kind: "allowAlways",
      scope: "agent",
      prefix: "npm",
    });
    expect(denyAll(r)).toEqual([{ kind: "denyOnce" }, { kind: "denyOnce" }]);
  });

  it("a request from both the list and its event shows once", () => {
    const a = { requestId: "a" }, b = { requestId: "b" };
    const list = mergeRequests([a], [a, b, b]);
    expect(list).toEqual([a, b]);
    expect(mergeRequests(list, [a])).toBe(list);
  });
});

describe("path-grant form", () => {
  it.each([
    ["/data/project", true],
    ["/data/project/src", true],
    ["  /data/project/src  ", true],
    ["/data/projects", false],
    ["/data", false],
    ["", false],
  ])("%s within /data/project: %s", (path, ok) => expect(pathFormValid(path, "/data/project")).toBe(ok));

  it("a requested path ending in a slash takes no second one", () => {
    expect(pathFormValid("/data/x", "/data/")).toBe(true);
    expect(pathFormValid("/datax", "/data/")).toBe(false);
  });

  it("access may be lowered, never raised", () => {
    expect(accessAllowed("read_write", "read_only")).toBe(true);
    expect(accessAllowed("read_only", "read_write")).toBe(false);
  });

  it.each([
    ["/", "critical"],
    ["/home", "critical"],
    ["/home/user", "critical"],
    ["/home/user/", "critical"],
    ["/Users/ana", "critical"],
    ["/etc/", "critical"],
    ["/home/user/.ssh", "caution"],
    ["/home/user/.ssh/id_ed25519", "caution"],
    ["/home/user/.config/gcloud/creds", "caution"],
    ["/home/user/code", null],
  ])("%s warns %s", (path, level) => {
    expect(pathWarning(path)?.level ?? null).toBe(level);
  });

  it("broad wins over sensitive, never both", () => {
    // A folder directly under /home is a home, and its name is a sensitive one too.
    expect(isBroadPath("/home/.ssh") && isSensitivePath("/home/.ssh")).toBe(true);
    expect(pathWarning("/home/.ssh")?.level).toBe("critical");
    expect(pathWarning("/home/user")?.text).toMatch(/^⚠ This is a very broad path/);
  });
});

describe("ask-user answer", () => {
  const q = (extra: Partial<PendingAskUser> = {}): PendingAskUser => ({
    pendingId: "p",
    question: "Which?",
    options: [{ label: "Alpha", description: null }, { label: "Beta", description: null }, { label: "Gamma", description: null }],
    multiSelect: true,
    extraContext: null,
    ...extra,
  });

  it("multi-select: labels in option order, then the trimmed other text", () => {
    const form = { ...emptyAskUserForm, selectedSet: [2, 0], otherChecked: true, text: "  maybe  " };
    expect(composeAskUserAnswer(q(), form)).toEqual({
      pendingId: "p",
      answer: "Alpha, Gamma, maybe",
      selectedOptionIndex: null,
      selectedOptionIndexes: [0, 2],
    });
  });

  it("multi-select with only other sends its text and an empty index list", () => {
    const form = { ...emptyAskUserForm, otherChecked: true, text: " mine " };
    expect(canSubmitAskUser(q(), form, false)).toBe(true);
    expect(composeAskUserAnswer(q(), form)).toEqual({ pendingId: "p", answer: "mine", selectedOptionIndex: null, selectedOptionIndexes: [] });
  });

  it("single choice: an option sends its label and index; other needs text", () => {
    const single = q({ multiSelect: false });
    expect(composeAskUserAnswer(single, { ...emptyAskUserForm, selected: 1 })).toEqual({
      pendingId: "p",
      answer: "Beta",
      selectedOptionIndex: 1,
      selectedOptionIndexes: null,
    });
    expect(canSubmitAskUser(single, { ...emptyAskUserForm, selected: -1, text: "  " }, false)).toBe(false);
    expect(canSubmitAskUser(single, emptyAskUserForm, false)).toBe(false);
  });

  it("without options the trimmed text is the answer; nothing while sending", () => {
    const free = q({ options: [], multiSelect: true });
    const form = { ...emptyAskUserForm, text: " free text " };
    expect(canSubmitAskUser(free, form, false)).toBe(true);
    expect(canSubmitAskUser(free, form, true)).toBe(false);
    expect(composeAskUserAnswer(free, form)).toEqual({ pendingId: "p", answer: "free text", selectedOptionIndex: null, selectedOptionIndexes: null });
  });
});
