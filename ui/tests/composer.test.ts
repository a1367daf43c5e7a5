import { describe, expect, it } from "vitest";
import { appendOutput, bindingWorkspaceId, clampInputHeight, dataUrlPayload, parseSubmission, routeFacts } from "../src/composer/composerLogic";

describe("route facts", () => {
  it.each([
    ["/fleet", false, null, false],
    ["/workspace", true, null, false],
    ["/workspace/abc", true, "abc", true],
    ["/workspace/a%2Fb/", true, "a/b", true],
    ["/workspace/a/b", true, null, false],
  ])("%s", (path, inRoute, id, ready) => {
    expect(routeFacts(path)).toEqual({ inWorkspaceRoute: inRoute, workspaceId: id, workspaceReady: ready });
  });

  it("the binding reads /workspace alone as the default workspace", () => {
    expect(bindingWorkspaceId("/workspace")).toBe("default");
    expect(bindingWorkspaceId("/workspace/x/")).toBe("x");
    expect(bindingWorkspaceId("/fleet")).toBeNull();
  });
});

describe("parseSubmission", () => {
  it.each([
    ["   ", 0, { kind: "nothing" }],
    ["", 1, { kind: "chat", text: "" }],
    ["  hello ", 0, { kind: "chat", text: "hello" }],
    ["!", 0, { kind: "terminal", command: "" }],
    ["! ls -la ", 0, { kind: "terminal", command: "ls -la" }],
    ["/help", 0, { kind: "help" }],
    ["/compact now", 0, { kind: "agent", line: "compact now", word: "compact" }],
    ["/clear", 0, { kind: "agent", line: "clear", word: "clear" }],
    ["/settings", 0, { kind: "workspace-command", word: "settings", prompt: null }],
    ["/fork", 0, { kind: "workspace-command", word: "fork", prompt: "" }],
    ["/fork  write a plan ", 0, { kind: "workspace-command", word: "fork", prompt: "write a plan" }],
    ["/nope x", 0, { kind: "unknown", shown: "nope" }],
    ["/", 0, { kind: "unknown", shown: "" }],
  ])("%j with %i attachments", (text, attachments, expected) => {
    expect(parseSubmission(text, attachments)).toEqual(expected);
  });
});

describe("composer details", () => {
  it("keeps the last five output messages", () => {
    let list = [] as ReturnType<typeof appendOutput>;
    for (let i = 0; i < 6; i++) list = appendOutput(list, `m${i}`, "info", i);
    expect(list.map((m) => m.text)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
  });

  it.each([
    [5, 20],
    [80, 80],
    [400, 150],
  ])("input height %i → %i", (content, height) => expect(clampInputHeight(content)).toBe(height));

  it.each([
    ["data:image/png;base64,AAAA", "AAAA"],
    ["AAAA", "AAAA"],
    ["data:x,a,b", "a,b"],
  ])("data URL payload of %s", (url, payload) => expect(dataUrlPayload(url)).toBe(payload));
});
