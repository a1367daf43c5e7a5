// @vitest-environment jsdom
// The rail's "More actions" menu from the keyboard: it opens on its first item, the arrow
// keys, Home and End move through the items that can be chosen, Escape gives the focus back
// to the button, and the button's tooltip stays away while its menu is open.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { WorkspaceRail, type WorkspaceRailProps } from "../src/fleet/WorkspaceRail";

afterEach(cleanup);

const noop = () => {};
const props = (over: Partial<WorkspaceRailProps> = {}): WorkspaceRailProps => ({
  workspaces: [
    { id: "a", title: "Alpha", updatedAt: 2 },
    { id: "b", title: "Beta", updatedAt: 1 },
  ],
  selectedId: null,
  attentionCounts: {},
  activeRuns: {},
  collapsed: false,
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
  ...over,
});

function openMenu(view: ReturnType<typeof render>, row = "Alpha") {
  const rowEl = [...view.container.querySelectorAll(".rail-row")].find((r) => r.textContent?.includes(row));
  const button = rowEl!.querySelector<HTMLElement>("[aria-haspopup='menu']")!;
  fireEvent.click(button);
  return button;
}
const focused = () => document.activeElement?.textContent;

describe("the rail's More actions menu", () => {
  it("opens on its first item and moves with the arrow keys, Home and End, skipping what cannot be chosen", () => {
    const view = render(<WorkspaceRail {...props({ forkBusyId: "a" })} />);
    openMenu(view);
    expect(focused()).toBe("Star workspace");
    const steps: Array<[string, string]> = [
      ["ArrowDown", "Settings"],
      ["ArrowDown", "Delete"],
      ["ArrowDown", "Star workspace"],
      ["ArrowUp", "Delete"],
      ["Home", "Star workspace"],
      ["End", "Delete"],
    ];
    for (const [key, item] of steps) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(focused(), key).toBe(item);
    }
  });

  it.each(["Escape", "Tab"])("%s closes it and gives the focus back to its button", (key) => {
    const view = render(<WorkspaceRail {...props()} />);
    const button = openMenu(view);
    fireEvent.keyDown(document.activeElement!, { key });
    expect(view.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });

  it("opens from its button with the down arrow", () => {
    const view = render(<WorkspaceRail {...props()} />);
    const button = [...view.container.querySelectorAll<HTMLElement>("[aria-haspopup='menu']")][1];
    button.focus();
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(view.getByRole("menu")).toBeTruthy();
    expect(focused()).toBe("Star workspace");
  });

  it("an item chosen closes the menu, leaves the focus on the button and carries out its action", () => {
    const onSettings = vi.fn();
    const view = render(<WorkspaceRail {...props({ onSettings })} />);
    const button = openMenu(view, "Beta");
    fireEvent.click(view.getByRole("menuitem", { name: "Settings" }));
    expect(onSettings).toHaveBeenCalledWith("b");
    expect(view.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("drops its button's tooltip while the menu is open, so it never covers the menu", () => {
    const view = render(<WorkspaceRail {...props()} />);
    const button = openMenu(view);
    expect(button.hasAttribute("title")).toBe(false);
    expect(button.getAttribute("aria-label")).toBe("More actions");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(button.getAttribute("title")).toBe("More actions");
  });
});
