import { describe, expect, it } from "vitest";
import type { McpServerView } from "../src/bridge/types";
import {
  addServer,
  barSelection,
  connectionLabel,
  mcpUpdate,
  removeServer,
  serverFavicon,
  serverInitials,
  toggleServer,
} from "../src/composer/contextBarLogic";

const session = (mcpServerIds: string[]) =>
  ({ id: "s", kind: "interactive", context: { mcpServerIds }, createdAt: 0, updatedAt: 0 }) as const;

describe("context bar selection", () => {
  it("shows the session's servers until the snapshot selects or disables one", () => {
    expect(barSelection({ session: session(["a", "b"]) }).attachedIds).toEqual(["a", "b"]);
    expect(barSelection({ session: session(["a"]), selectedMcpServerIds: ["c"] }).attachedIds).toEqual(["c"]);
    expect(barSelection({ session: session(["a"]), disabledMcpServerIds: ["d"] })).toMatchObject({
      attachedIds: ["d"],
      disabledIds: ["d"],
    });
    expect(barSelection({ session: session(["a"]), defaultWorkspaceAgentId: "agent" }).attachedIds).toEqual([]);
  });

  it("appends disabled ids the selection lacks, once", () => {
    const s = barSelection({ selectedMcpServerIds: ["a", "b"], disabledMcpServerIds: ["b", "c"] });
    expect(s.attachedIds).toEqual(["a", "b", "c"]);
    expect(mcpUpdate(s)).toEqual({ mcpServerIds: ["a"], disabledMcpServerIds: ["b", "c"] });
  });

  it("an agent workspace shows its agent's servers and chooses no connection", () => {
    expect(barSelection({ kind: "agent", selectedMcpServerIds: ["x"], providerConnectionIds: ["p"] })).toEqual({
      agent: true,
      attachedIds: ["x"],
      disabledIds: [],
      connectionId: "",
    });
    expect(barSelection({ providerConnectionIds: ["p", "q"] }).connectionId).toBe("p");
  });

  it("toggling keeps the badge; removing drops it from both lists", () => {
    let lists = { attachedIds: ["a"], disabledIds: [] as string[] };
    lists = toggleServer(lists, "a");
    expect(lists).toEqual({ attachedIds: ["a"], disabledIds: ["a"] });
    expect(mcpUpdate(lists)).toEqual({ mcpServerIds: [], disabledMcpServerIds: ["a"] });
    expect(toggleServer(lists, "a").disabledIds).toEqual([]);
    expect(removeServer(lists, "a")).toEqual({ attachedIds: [], disabledIds: [] });
    expect(addServer(addServer(lists, "b"), "b").attachedIds).toEqual(["a", "b"]);
  });
});

describe("labels and avatars", () => {
  const server = (name: string, transport: McpServerView["transport"] = { type: "stdio", command: "npx" }) =>
    ({ id: "1", name, enabled: true, transport }) as McpServerView;

  it.each([
    ["github server", "GS"],
    ["x", "X"],
    ["linear", "LI"],
    ["  ", "NP"],
  ])("initials of %j are %s", (name, initials) => {
    expect(serverInitials(server(name))).toBe(initials);
  });

  it("an HTTP server's avatar is its origin's favicon, served on the page's origin; an unreadable URL has none", () => {
    expect(serverFavicon(server("a", { type: "http", url: "https://mcp.example.org/v1/sse" }))).toBe(
      "/mcp-favicons/1?origin=https%3A%2F%2Fmcp.example.org",
    );
    expect(serverFavicon(server("a", { type: "http", url: "not a url" }))).toBeNull();
    expect(serverFavicon(server("a", { type: "http", url: "file:///etc/x" }))).toBeNull();
    expect(serverFavicon(server("a"))).toBeNull();
  });

  it("a connection reads as its name and model", () => {
    expect(connectionLabel({ name: "Work", modelId: "gpt-4o" })).toBe("Work — gpt-4o");
    expect(connectionLabel({ name: "Work", modelId: " " })).toBe("Work");
  });
});
