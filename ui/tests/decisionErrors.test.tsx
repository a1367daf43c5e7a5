// @vitest-environment jsdom
// A failed decision says so on its own card, and only while that request waits.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  pending: [] as unknown[],
  handlers: new Map<string, (event: { payload: unknown }) => void>(),
}));
vi.mock("../src/bridge/commands", () => ({
  listPendingPermissionRequests: vi.fn(async () => bridge.pending),
  submitPermissionDecision: vi.fn(async () => {
    throw "The run that asked has ended.";
  }),
}));
vi.mock("../src/bridge/transport", () => ({
  listen: vi.fn(async (name: string, handler: (event: { payload: unknown }) => void) => {
    bridge.handlers.set(name, handler);
    return () => bridge.handlers.delete(name);
  }),
}));

import { PermissionRequestCards } from "../src/decisions/PermissionRequestCards";

afterEach(cleanup);

const request = (requestId: string, command: string) => ({
  requestId,
  workspaceId: "w1",
  agentName: "Main",
  command,
  segments: [{ text: command, kind: "simple", suggestedPrefix: "" }],
});

it("shows a failed submission on its card only, and drops it when that request is resolved", async () => {
  bridge.pending = [request("r1", "make deploy"), request("r2", "make test")];
  const view = render(<PermissionRequestCards workspaceId="w1" />);
  const cards = await view.findAllByRole("article", { name: "Permission requested" });
  expect(cards).toHaveLength(2);
  await act(async () => {
    fireEvent.click(cards[0].querySelector("button.btn") as HTMLButtonElement);
  });
  const alerts = () => view.queryAllByRole("alert").map((a) => [a.closest("article")?.textContent?.includes("make deploy"), a.textContent]);
  expect(alerts()).toEqual([[true, "The run that asked has ended."]]);
  await act(async () => bridge.handlers.get("permissions://resolved")?.({ payload: { requestId: "r1" } }));
  expect(view.getAllByRole("article", { name: "Permission requested" })).toHaveLength(1);
  expect(alerts()).toEqual([]);
});
