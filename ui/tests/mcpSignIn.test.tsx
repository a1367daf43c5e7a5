// @vitest-environment jsdom
// An OAuth server's sign-in as the settings pane and the conversation's bar show it: signed
// in; sign-in needed, and why; more access needed for the scopes the server named. Each
// state that needs a sign-in offers the button that starts it.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { McpServerView } from "../src/bridge/types";

const oauth = (id: string, name: string, auth: object): McpServerView =>
  ({
    id,
    name,
    enabled: true,
    transport: { type: "http", url: `https://${id}.example/mcp`, headers: [] },
    auth: { type: "oauth", connected: false, needs_login: true, scopes: [], client_id_configured: true, client_secret_configured: false, last_error: null, needed_scopes: [], ...auth },
  }) as McpServerView;
const signedIn = oauth("docs", "Docs", { connected: true, needs_login: false });
const refused = {
  ...oauth("mail", "Mail", { last_error: "the server refused the sign-in" }),
  connectionError: "Sign-in needed: the server refused the sign-in",
};
const narrow = oauth("files", "Files", { last_error: "the server asks for more access", needed_scopes: ["files:write", "files:admin"] });
const never = oauth("new", "New", {});

const bridge = vi.hoisted(() => ({ started: [] as unknown[], opened: [] as string[] }));
vi.mock("../src/bridge/commands", () => ({
  getMcpServers: vi.fn(async () => [signedIn, refused, narrow, never]),
  getMcpServerCatalog: vi.fn(async () => []),
  startMcpOauthLogin: vi.fn(async (request: unknown) => {
    bridge.started.push(request);
    return { loginId: "l1", serverId: "files", authorizationUrl: "https://as.example/authorize?x", expiresAt: "" };
  }),
  cancelMcpOauthLogin: vi.fn(async () => null),
}));
vi.mock("../src/shared/openExternalUrl", () => ({
  openExternalUrl: vi.fn(async (url: string) => {
    bridge.opened.push(url);
  }),
}));

import { barNotice, chipState } from "../src/composer/contextBarLogic";
import { McpServersSettings } from "../src/settings/McpServersSettings";
import { signInState } from "../src/settings/mcpLogic";

afterEach(() => {
  cleanup();
  bridge.started.length = 0;
  bridge.opened.length = 0;
});

describe("an OAuth server's sign-in in words", () => {
  it.each([
    ["signed in", signedIn, "signed_in", "Signed in.", null],
    ["refused", refused, "sign_in_needed", "Sign-in needed: the server refused the sign-in.", "Sign in"],
    ["never signed in", never, "sign_in_needed", "Sign-in needed: no sign-in is stored for this server.", "Sign in"],
    ["too narrow", narrow, "more_access", "More access needed for files:write, files:admin.", "Sign in again"],
  ])("%s", (_label, server, kind, text, action) => {
    expect(signInState(server)).toMatchObject({ kind, text, action });
  });

  it("is none for a server without OAuth", () => {
    expect(signInState({ auth: { type: "bearer_token", has_secret: true } })).toBeNull();
  });
});

describe("the settings pane", () => {
  it("shows each server's sign-in with its button, and the button starts that server's sign-in", async () => {
    render(<McpServersSettings />);
    const card = (id: string) =>
      waitFor(() => {
        const found = document.querySelector(`[data-server-id="${id}"]`);
        if (!found) throw new Error(`no card for ${id}`);
        return found as HTMLElement;
      });
    expect((await card("docs")).querySelector(".mcp-sign-in")?.textContent).toBe("Signed in.");
    const mail = await card("mail");
    expect(mail.querySelector(".mcp-sign-in")?.textContent).toBe("Sign-in needed: the server refused the sign-in.Sign in");
    // The sign-in it needs says why the server is unavailable: no Retry beside it.
    expect([...mail.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Sign in", "Edit", "Disconnect", "Delete"]);
    const files = await card("files");
    fireEvent.click([...files.querySelectorAll("button")].find((b) => b.textContent === "Sign in again") as HTMLElement);
    await screen.findByText("OAuth Login Started");
    expect(bridge.started).toEqual([
      expect.objectContaining({ serverId: "files", name: "Files", url: "https://files.example/mcp", scopes: [] }),
    ]);
    expect(bridge.opened).toEqual(["https://as.example/authorize?x"]);
  });

  it("starts the sign-in it is opened for, once", async () => {
    render(<McpServersSettings signInServerId="mail" />);
    await screen.findByText("OAuth Login Started");
    await waitFor(() => expect(bridge.started).toEqual([expect.objectContaining({ serverId: "mail" })]));
    expect(screen.getByText("Sign-in needed: the server refused the sign-in.", { selector: ".mcp-sign-in-why" })).toBeTruthy();
  });
});

describe("the conversation's bar", () => {
  const now = 1000;
  it("says which server needs a sign-in, and why, rather than offering a retry", () => {
    expect(barNotice({ servers: [signedIn, refused], disabledIds: [], starts: {}, turnedOff: null, now })).toEqual({
      kind: "sign_in",
      serverId: "mail",
      text: "MCP server “Mail” needs a new sign-in: the server refused the sign-in.",
    });
    expect(barNotice({ servers: [narrow], disabledIds: [], starts: {}, turnedOff: null, now })?.text).toBe(
      "MCP server “Files” needs more access: files:write, files:admin.",
    );
    expect(barNotice({ servers: [refused, narrow], disabledIds: [], starts: {}, turnedOff: null, now })?.text).toBe(
      "MCP servers “Mail” and “Files” need a new sign-in.",
    );
    expect(barNotice({ servers: [refused], disabledIds: ["mail"], starts: {}, turnedOff: null, now })).toBeNull();
    const chip = chipState(narrow, { agent: false, disabled: false, now });
    expect(chip).toMatchObject({ status: "sign_in", tag: "sign in" });
    expect(chip.title).toContain("More access needed for files:write, files:admin.");
  });
});
