// @vitest-environment jsdom
// The notice says what is true: VEXA not running, restarted (once it answers again, what it
// first said is replaced), or this tab never had access while VEXA runs on.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

afterEach(cleanup);
beforeEach(() => vi.resetModules());

async function fresh() {
  const { BridgeTransportError } = await import("../src/bridge/transport");
  const { noteCallFailure } = await import("../src/layout/sessionEnded");
  const { SessionEndedNotice } = await import("../src/layout/SessionEndedNotice");
  const view = render(<SessionEndedNotice />);
  const fail = (error: unknown) => act(() => void noteCallFailure(error));
  return { BridgeTransportError, fail, text: () => view.container.textContent ?? "" };
}

it("says VEXA restarted once it answers again after it was not running", async () => {
  const { BridgeTransportError, fail, text } = await fresh();
  fail(new BridgeTransportError("Could not reach the application (workspace_list): TypeError: Failed to fetch", { unreachable: true }));
  expect(text()).toContain("VEXA is not running");
  fail(new BridgeTransportError("Command workspace_list failed with HTTP 401", { status: 401 }));
  expect(text()).toContain("VEXA was restarted since this page was opened");
  // Gone again while the notice shows: it keeps saying the address is of an earlier start.
  fail(new BridgeTransportError("Could not reach the application (workspace_list): TypeError: Failed to fetch", { unreachable: true }));
  expect(text()).toContain("VEXA was restarted");
});

it("tells a tab that never had the key that it has no access, not that VEXA restarted", async () => {
  const { BridgeTransportError, fail, text } = await fresh();
  fail(new BridgeTransportError("Command workspace_list failed with HTTP 401", { withoutToken: true, status: 401 }));
  expect(text()).toContain("This tab has no access to VEXA");
  expect(text()).toContain("Use VEXA from its window");
  expect(text()).not.toContain("restarted");
});
