import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  builtinTool,
  describeToolCall,
  isWaitingForUser,
  languageOfPath,
  parseMcpToolName,
  shortToolName,
  summarizeToolResult,
  toolInputText,
  toolOutput,
  toolRowState,
} from "../src/transcript/toolCalls";
import { NOTHING_WAITS } from "../src/decisions/waitingDecisions";

// The native side reads the same table: both split a server's tool name alike.
const namesTable = JSON.parse(readFileSync(fileURLToPath(new URL("../../tests/mcp/tool_names.json", import.meta.url)), "utf8")) as {
  cases: { name: string; parsed: [string, string] | null }[];
};

describe("tool names", () => {
  it.each(namesTable.cases)("$name", ({ name, parsed }) => {
    expect(parseMcpToolName(name)).toEqual(parsed && { server: parsed[0], tool: parsed[1] });
    expect(shortToolName(name)).toBe(parsed?.[1] || name);
  });

  it("knows the built-in tools by the names the native catalogue gives", () => {
    expect(builtinTool("fs_read")).toBe("fs_read");
    expect(builtinTool(shortToolName("mcp__vexa__bash_exec"))).toBe("bash_exec");
    expect(builtinTool("fs_delete")).toBeNull();
  });
});

describe("describeToolCall", () => {
  it.each([
    ["fs_read", { path: "src/a.ts" }, "Read", "src/a.ts"],
    ["bash_exec", '{"command":"ls  -la\\n  /tmp"}', "Bash", "ls -la /tmp"],
    ["web_search", { query: "cats" }, "Search", "cats"],
    ["mcp__srv__lookup", { limit: 3, term: "x" }, "lookup", "3"],
    ["custom", { nested: { a: 1 }, flag: true }, "custom", "true"],
    ["", {}, "tool", ""],
    ["ask_user", "not json", "Ask", ""],
  ])("%s %j", (name, params, verb, argument) => {
    expect(describeToolCall(name, params)).toEqual({ verb, argument });
  });
});

describe("summarizeToolResult", () => {
  it.each([
    ["bash_exec", { exitCode: 0 }, null, "completed", { text: "exit 0", tone: "neutral" }],
    ["bash_exec", { exitCode: 2 }, null, "completed", { text: "exit 2", tone: "error" }],
    ["bash_exec", undefined, "boom", "failed", { text: "error", tone: "error" }],
    ["bash_exec", undefined, null, "running", null],
    ["fs_read", { content: "a\nb\n" }, null, "completed", { text: "2 lines", tone: "neutral" }],
    ["fs_read", { content: "one" }, null, "completed", { text: "1 line", tone: "neutral" }],
    ["fs_read", { content: "" }, null, "completed", null],
    ["fs_write", {}, null, "completed", { text: "written", tone: "neutral" }],
    ["fs_list", { entries: [] }, null, "completed", { text: "0 entries", tone: "neutral" }],
    ["fs_list", { entries: [{ path: "a" }] }, null, "completed", { text: "1 entry", tone: "neutral" }],
    ["fs_glob", { matches: [1, 2] }, null, "completed", { text: "2 matches", tone: "neutral" }],
    ["web_search", '{"results":[1]}', null, "completed", { text: "1 result", tone: "neutral" }],
    ["web_fetch", {}, null, "completed", { text: "fetched", tone: "neutral" }],
    ["ask_user", { answer: "yes" }, null, "completed", { text: "answered", tone: "neutral" }],
    ["ask_user", {}, null, "completed", null],
    ["fs_read", undefined, null, "failed", { text: "error", tone: "error" }],
    ["fs_read", undefined, null, "running", null],
    ["other", { x: 1 }, null, "completed", null],
  ])("%s %j %j %s", (name, result, error, status, summary) => {
    expect(summarizeToolResult(name, result, error, status)).toEqual(summary);
  });
});

describe("a call the user decides on", () => {
  const denied = "User denied one or more command segments";
  const stopped = "Run cancelled";
  const waits = { commands: new Set(["rm -rf build"]), grantPaths: ["/data"], question: "Which one?" };

  it.each([
    // name, params, status, error, waiting decisions → state, summary
    ["bash_exec", { command: "rm -rf build" }, "running", null, waits, "waiting", null],
    ["bash_exec", '{"command":"ls"}', "running", null, waits, "running", null],
    ["bash_exec", { command: "rm -rf build" }, "running", null, NOTHING_WAITS, "running", null],
    ["mcp__vexa__fs_request_grant", { path: "/data" }, "running", null, waits, "waiting", null],
    ["ask_user", { question: "Which one?" }, "running", null, waits, "waiting", null],
    ["fs_read", { path: "/data" }, "running", null, waits, "running", null],
    ["bash_exec", { command: "rm -rf build" }, "failed", denied, NOTHING_WAITS, "denied", { text: "denied", tone: "neutral" }],
    ["fs_request_grant", { path: "/x" }, "failed", "User denied path grant for `/x`", NOTHING_WAITS, "denied", { text: "denied", tone: "neutral" }],
    ["ask_user", {}, "failed", stopped, NOTHING_WAITS, "stopped", { text: "stopped", tone: "neutral" }],
    ["web_fetch", {}, "failed", stopped, NOTHING_WAITS, "stopped", { text: "stopped", tone: "neutral" }],
    // Only our own tools' denials read so: another tool's words are its failure.
    ["mcp__srv__deploy", {}, "failed", denied, NOTHING_WAITS, "failed", { text: "error", tone: "error" }],
    ["bash_exec", {}, "failed", "Command `rm` is blocked for this agent (matched prefix `rm`)", NOTHING_WAITS, "failed", { text: "error", tone: "error" }],
    ["fs_read", {}, "completed", null, NOTHING_WAITS, "done", null],
  ])("%s %j %s %j", (name, params, status, error, waiting, state, summary) => {
    const waitsNow = status === "running" && isWaitingForUser(name, params, waiting);
    expect(toolRowState(name, status, error, waitsNow)).toBe(state);
    expect(summarizeToolResult(name, undefined, error, status)).toEqual(summary);
  });

  it("the output of a denied or stopped call says what happened without the error style", () => {
    expect(toolOutput("bash_exec", { command: "rm -rf build" }, undefined, denied, false)).toEqual({
      kind: "bash",
      command: "rm -rf build",
      text: denied,
      isError: false,
    });
    expect(toolOutput("fs_read", {}, undefined, stopped, false)).toEqual({ kind: "note", text: stopped });
    expect(toolOutput("fs_read", {}, undefined, "ENOENT", false)).toEqual({ kind: "error", text: "ENOENT" });
  });
});

describe("toolInputText", () => {
  it.each([
    [undefined, false, null],
    [{}, false, null],
    [{}, true, "{}"],
    ["{}", false, null],
    ["[]", false, null],
    ['{"a":1}', false, '{\n  "a": 1\n}'],
    ["not json", false, "not json"],
    [{ a: [1] }, false, '{\n  "a": [\n    1\n  ]\n}'],
  ])("%j failed=%s", (params, failed, text) => {
    expect(toolInputText(params, failed)).toBe(text);
  });
});

describe("toolOutput", () => {
  it("a running call without result is executing", () => {
    expect(toolOutput("fs_read", {}, undefined, null, true)).toEqual({ kind: "executing" });
  });

  it("bash output joins trimmed streams, or says there was none", () => {
    expect(toolOutput("bash_exec", { command: "ls" }, { stdout: "a\n\n", stderr: "warn  " }, null, false)).toEqual({
      kind: "bash",
      command: "ls",
      text: "a\nwarn",
      isError: false,
    });
    expect(toolOutput("bash_exec", { command: "true" }, { stdout: "", stderr: "" }, null, false)).toMatchObject({
      text: "(no output)",
    });
    expect(toolOutput("bash_exec", '{"command":"x"}', null, "denied", false)).toEqual({
      kind: "bash",
      command: "x",
      text: "denied",
      isError: true,
    });
  });

  it("ask_user marks the chosen options", () => {
    const out = toolOutput(
      "ask_user",
      { question: "Pick", options: [{ label: "A" }, { label: "B", description: "bee" }], multiSelect: true },
      { answer: "B", selectedOptionIndexes: [1] },
      "ignored",
      false,
    );
    expect(out).toMatchObject({ kind: "ask_user", question: "Pick", multiSelect: true, answer: "B" });
    expect(out.kind === "ask_user" && out.options.map((o) => o.selected)).toEqual([false, true]);
  });

  it("file content gets a fence longer than the backticks inside it", () => {
    const out = toolOutput("fs_write", { path: "README.md", content: "```sh\nls\n```" }, { path: "README.md" }, null, false);
    expect(out).toEqual({ kind: "markdown", text: "````markdown\n```sh\nls\n```\n````" });
  });

  it.each([
    [{ content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }] }, { kind: "markdown", text: "a\n\nb" }],
    [{ text: "hello" }, { kind: "markdown", text: "hello" }],
    [{ x: 1 }, { kind: "markdown", text: '```json\n{\n  "x": 1\n}\n```' }],
    ['[1, 2]', { kind: "markdown", text: "```json\n[\n  1,\n  2\n]\n```" }],
    ["just *text*", { kind: "markdown", text: "just *text*" }],
    [42, { kind: "plain", text: "42" }],
    [undefined, { kind: "none" }],
  ])("generic result %j", (result, expected) => {
    expect(toolOutput("mcp__x__thing", {}, result, null, false)).toEqual(expected);
  });
});

describe("languageOfPath", () => {
  it.each([
    ["a/b.TS", "ts"],
    ["x.mjs", "js"],
    ["notes.md?raw", "markdown"],
    ["Makefile", ""],
    ["dir.d/file.", ""],
    ["a.hpp#L3", "cpp"],
    ["run.zsh", "bash"],
    ["img.png", ""],
  ])("%s → %j", (path, lang) => expect(languageOfPath(path)).toBe(lang));
});
