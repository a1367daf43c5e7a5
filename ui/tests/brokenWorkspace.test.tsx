// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { WorkspaceRail, type WorkspaceRailProps } from "../src/fleet/WorkspaceRail";

afterEach(cleanup);

const noop = () => {};
const props = (collapsed: boolean): WorkspaceRailProps => ({
  workspaces: [
    { id: "fine", title: "Fine", updatedAt: 2 },
    {
      id: "5e0c",
      title: "5e0c",
      updatedAt: 0,
      broken: { path: "/w/5e0c/.vexa/config.json", error: "Failed to parse /w/5e0c/.vexa/config.json: invalid type" },
    },
  ],
  selectedId: null,
  attentionCounts: {},
  activeRuns: {},
  collapsed,
  schedulerPaused: false,
  schedulerPauseBusy: false,
  runNowBusyId: null,
  forkBusyId: null,
  pauseBusyId: null,
  onToggleCollapsed: noop,
  onSelect: noop,
  onCreate: noop,
  onToggleSchedulerPaused: noop,
  onRunNow: noop,
  onTogglePause: noop,
  onToggleStar: noop,
  onSettings: noop,
  onFork: noop,
  onDelete: noop,
});

describe("a workspace whose configuration cannot be read", () => {
  it.each([false, true])("is marked in the rail with the file and the error (collapsed: %s)", (collapsed) => {
    const view = render(<WorkspaceRail {...props(collapsed)} />);
    const marks = view.container.querySelectorAll(".broken-badge");
    expect(marks).toHaveLength(1);
    const title = marks[0].getAttribute("title") ?? "";
    expect(title).toContain("/w/5e0c/.vexa/config.json");
    expect(title).toContain("invalid type");
  });
});

describe("a workspace whose folder holds another workspace", () => {
  it("is marked in the rail as such, with what was found there", () => {
    const base = props(false);
    const other = {
      id: "5e0c",
      title: "Notes",
      updatedAt: 0,
      broken: {
        path: "/w/5e0c/.vexa/config.json",
        error: 'Workspace folder /w/5e0c holds another workspace, 7a1f ("Drafts"), not 5e0c',
        kind: "otherWorkspace" as const,
      },
    };
    const view = render(<WorkspaceRail {...base} workspaces={[base.workspaces[0], other]} />);
    const title = view.container.querySelector(".broken-badge")?.getAttribute("title") ?? "";
    expect(title).toContain("Its folder holds another workspace: /w/5e0c/.vexa/config.json");
    expect(title).toContain('7a1f ("Drafts")');
    expect(title).not.toContain("cannot be read");
  });
});
