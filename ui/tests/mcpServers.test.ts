import { describe, expect, it } from "vitest";
import type { McpServerView } from "../src/bridge/types";
import {
  buildPayload,
  catalogInitials,
  emptyForm,
  formFromServer,
  matchCatalogServer,
  secretPlaceholder,
  splitScopes,
  submitLabel,
  type McpCatalogEntry,
} from "../src/settings/mcpLogic";

const entry: McpCatalogEntry = {
  id: "linear",
  displayName: "Linear",
  description: "d",
  category: "c",
  endpointUrl: "https://mcp.linear.app/mcp",
  suggestedScopes: ["read", "write"],
  notes: "n",
};
const http = (url: string, auth: object = { type: "none" }): McpServerView =>
  ({ id: "s1", name: "S", enabled: true, transport: { type: "http", url, headers: [] }, auth }) as McpServerView;

describe("MCP server form payloads", () => {
  it.each([
    [{ name: " " }, "Server name is required"],
    [{ name: "x", transportType: "stdio", command: "  " }, "Stdio transport requires a command"],
    [{ name: "x", transportType: "http", url: "" }, "HTTP transport requires a URL"],
    [{ name: "x", transportType: "http", url: "http://h", authType: "bearer_token" }, "Bearer token is required"],
  ])("refuses %o with %s", (patch, error) => {
    expect(buildPayload({ ...emptyForm(), ...(patch as object) })).toEqual({ error });
  });

  it("keeps a stored secret variable by sending it without a value, and a plain one untrimmed", () => {
    const form = {
      ...emptyForm(),
      name: " Files ",
      command: "npx",
      argsText: " -y \n\n server ",
      envRows: [
        { key: " TOKEN ", value: "  ", secret: true, hasSecret: true, hint: "abcd" },
        { key: "MODE", value: " fast ", secret: false, hasSecret: false, hint: null },
        { key: " ", value: "dropped", secret: false, hasSecret: false, hint: null },
      ],
    };
    expect(buildPayload(form)).toEqual({
      payload: {
        name: "Files",
        enabled: true,
        transport: {
          type: "stdio",
          command: "npx",
          args: ["-y", "server"],
          env: [
            { key: "TOKEN", secret: true },
            { key: "MODE", value: " fast ", secret: false },
          ],
        },
        auth: { type: "none" },
      },
    });
  });

  it("sends a bearer server without a token to keep the stored one, and stdio always without auth", () => {
    const stored = { ...emptyForm(), name: "x", transportType: "http" as const, url: "https://h", authType: "bearer_token" as const, hasStoredToken: true };
    expect((buildPayload(stored) as { payload: { auth: object } }).payload.auth).toEqual({ type: "bearer_token" });
    const stdio = { ...stored, transportType: "stdio" as const, command: "srv" };
    expect((buildPayload(stdio) as { payload: { auth: object } }).payload.auth).toEqual({ type: "none" });
  });

  it("splits scopes at blanks, commas and line breaks", () => {
    expect(splitScopes("read, write\nadmin  user")).toEqual(["read", "write", "admin", "user"]);
  });
});

describe("MCP servers pane", () => {
  it("matches a catalog entry to a server ignoring case and trailing slashes", () => {
    expect(matchCatalogServer(entry, [http("HTTPS://mcp.linear.app/MCP//")])?.id).toBe("s1");
    expect(matchCatalogServer(entry, [http("https://mcp.linear.app/mcp/x")])).toBeNull();
  });

  it("fills the form from a catalog entry and from an edited OAuth server", () => {
    const fromCatalog = formFromServer(null, entry);
    expect([fromCatalog.name, fromCatalog.transportType, fromCatalog.authType, fromCatalog.scopesText]).toEqual([
      "Linear",
      "http",
      "oauth",
      "read\nwrite",
    ]);
    const edited = formFromServer(http("https://h", { type: "oauth", connected: true, scopes: ["a", "b"], client_metadata_url: "https://m" }), entry);
    expect([edited.scopesText, edited.clientMetadataUrl, edited.clientId]).toEqual(["a\nb", "https://m", ""]);
  });

  it.each([
    [{ busy: true, pendingLogin: true }, "Finishing..."],
    [{ busy: true, pendingLogin: false }, "Saving..."],
    [{ busy: false, pendingLogin: true }, "Finish Connection"],
    [{ busy: false, pendingLogin: false, transportType: "http", authType: "oauth" }, "Connect with OAuth"],
    [{ busy: false, pendingLogin: false, transportType: "http", authType: "oauth", editing: http("u", { type: "oauth", connected: true }) }, "Save Changes"],
    [{ busy: false, pendingLogin: false }, "Create Server"],
  ])("labels the submit button %o as %s", (opts, label) => {
    expect(submitLabel({ transportType: "stdio", authType: "none", editing: null, ...(opts as object) } as Parameters<typeof submitLabel>[0])).toBe(label);
  });

  it("shows initials and secret placeholders", () => {
    expect([catalogInitials("Linear"), catalogInitials("big data lake"), catalogInitials("")]).toEqual(["L", "BD", "M"]);
    expect(secretPlaceholder({ key: "K", value: "", secret: true, hasSecret: true, hint: "wxyz" })).toBe("••••wxyz — enter to replace");
    expect(secretPlaceholder({ key: "K", value: "", secret: true, hasSecret: true, hint: null })).toBe("stored — enter to replace");
    expect(secretPlaceholder({ key: "K", value: "", secret: false, hasSecret: false, hint: null })).toBe("value");
  });
});
