import { describe, expect, it } from "vitest";
import type { AssistantMessage, AssistantRun, ContentPart, RunNotice, WorkspaceTask } from "../src/bridge/types";
import { errorWords, runNoticeWords } from "../src/transcript/runWords";
import { noticeMarks } from "../src/transcript/transcriptModel";
import { taskStatusShown, taskSummaryLine } from "../src/workspace/taskLogic";

const notice = (kind: RunNotice["kind"], message = kind): RunNotice => ({ kind, message, timestamp: 1 });
const CUT = "This reply may be cut short: the model's stream broke off in the middle of a message, and what was in it was lost.";

describe("a provider's refusal in words", () => {
  it.each([
    [
      "an OpenAI limit",
      'provider request failed: HTTP 429 Too Many Requests: {"error":{"message":"Rate limit reached for requests","type":"requests"}}',
      "rate_limited",
      "The provider's usage limit was reached: Rate limit reached for requests",
    ],
    [
      "an Anthropic limit, known by its status alone",
      'provider request failed: HTTP 429 Too Many Requests: {"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}}',
      null,
      "The provider's usage limit was reached: Number of request tokens has exceeded your per-minute rate limit",
    ],
    [
      "another refusal, with its status",
      'provider request failed: HTTP 500 Internal Server Error: {"detail":"The model is overloaded"}',
      "provider_status",
      "The provider refused the request (500 Internal Server Error): The model is overloaded",
    ],
    [
      "what it failed in stays ahead",
      'Compaction failed: provider request failed: HTTP 429 Too Many Requests: {"error":"quota exhausted"}',
      "rate_limited",
      "Compaction failed: The provider's usage limit was reached: quota exhausted",
    ],
    [
      "a task's error, from the run's",
      'provider error: provider request failed: HTTP 429 Too Many Requests: {"error":{"message":"Slow down"}}',
      "rate_limited",
      "The provider's usage limit was reached: Slow down",
    ],
    ["a body without a message, as it is", "provider request failed: HTTP 502 Bad Gateway: <html>bad gateway</html>", null, null],
    ["JSON that names no message, as it is", 'provider request failed: HTTP 429 Too Many Requests: {"error":{"code":429}}', "rate_limited", null],
    ["any other text, as it is", "No response received from provider", null, null],
  ])("%s", (_name, error, kind, words) => {
    expect(errorWords(error, kind as never)).toBe(words ?? error);
  });
});

describe("run notices in words", () => {
  it("tells what happened without the user, once each, and leaves out the user's own decisions", () => {
    const lines = runNoticeWords([
      notice("command_denied"),
      notice("path_granted"),
      notice("path_grant_denied"),
      notice("reply_cut", "whose 151 bytes were dropped"),
      notice("reply_cut", "whose 7 bytes were dropped"),
      notice("sandbox_unavailable", "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: gone."),
      notice("sandbox_unavailable", "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: gone."),
    ]);
    expect(lines).toEqual([CUT, "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: gone."]);
    expect(runNoticeWords([notice("command_denied")])).toEqual([]);
    expect(runNoticeWords(undefined)).toEqual([]);
  });

  it("names the first refused files and counts the rest", () => {
    const lines = runNoticeWords(["/a", "/b", "/c", "/d", "/e", "/a"].map((p) => notice("path_denied", `Path ${p} is outside the grants`)));
    expect(lines).toEqual([
      "The agent was refused a file it asked for: Path /a is outside the grants",
      "The agent was refused a file it asked for: Path /b is outside the grants",
      "The agent was refused a file it asked for: Path /c is outside the grants",
      "The agent was refused 2 more files.",
    ]);
  });
});

describe("notices on their replies", () => {
  const text = (t: string): ContentPart => ({ type: "text", text: t });
  const at = (id: string, role: string, content: ContentPart[], createdAt: number): AssistantMessage => ({ id, sessionId: "s", role, content, createdAt });
  const run = (id: string, startedAt: number, completedAt: number, notices: RunNotice[] = [], status = "completed_with_warnings"): AssistantRun =>
    ({ id, sessionId: "s", status, startedAt, completedAt, notices }) as AssistantRun;
  const messages = [
    at("u1", "user", [text("write")], 10),
    at("a1", "assistant", [text("First part")], 12),
    at("a1b", "assistant", [text("and the rest")], 14),
    at("u2", "user", [text("more")], 30),
    at("u3", "user", [text("and more")], 50),
  ];

  it("go on the last shown reply of their run; the newest run without one keeps them below the messages", () => {
    const marks = noticeMarks(messages, [
      run("old", 1, 5, [notice("reply_cut")]),
      run("r1", 11, 20, [notice("reply_cut")]),
      run("r2", 31, 40, [notice("sandbox_unavailable", "no sandbox")]),
      run("r3", 51, 60, [notice("reply_cut")]),
    ]);
    expect([...marks.byMessage]).toEqual([["a1b", [CUT]]]);
    expect(marks.lastUnplaced).toEqual([CUT]);
  });

  it("a newer run without notices leaves an older run's unplaced lines unshown; the user's own decisions mark nothing", () => {
    const marks = noticeMarks(messages, [run("r2", 31, 40, [notice("reply_cut")]), run("r3", 51, 60, [], "completed"), run("r1", 11, 20, [notice("path_granted")])]);
    expect(marks.byMessage.size).toBe(0);
    expect(marks.lastUnplaced).toEqual([]);
  });
});

describe("a task's status with what its run ended with", () => {
  const task = (extra: Partial<WorkspaceTask>): WorkspaceTask =>
    ({ id: "t", title: "T", status: "completed", instructions: "Do it.", updatedAt: 1, ...extra }) as WorkspaceTask;

  it("a limited task is marked so and its summary is the provider's words", () => {
    const limited = task({
      status: "failed",
      runErrorKind: "rate_limited",
      error: 'provider request failed: HTTP 429 Too Many Requests: {"error":{"message":"Slow down"}}',
    });
    expect(taskStatusShown(limited)).toEqual({ label: "Usage limit", tone: "limit", notices: [] });
    expect(taskSummaryLine(limited)).toBe("The provider's usage limit was reached: Slow down");
    expect(taskStatusShown(task({ status: "failed", error: "boom" })).label).toBe("Failed");
  });

  it("a cut task reads completed with warnings and says why", () => {
    expect(taskStatusShown(task({ runNotices: [notice("reply_cut")] }))).toEqual({ label: "Completed with warnings", tone: "warnings", notices: [CUT] });
    expect(taskStatusShown(task({ runNotices: [notice("path_granted")] }))).toEqual({ label: "Completed", tone: "completed", notices: [] });
  });
});
