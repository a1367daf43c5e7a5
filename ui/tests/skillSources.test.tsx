// @vitest-environment jsdom
// The skill sources pane shows a source it cannot read as unavailable, with the native
// side's reason; a source turned off is only disabled.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const REASON = "The skills could not be downloaded: Could not resolve host: github.com.";
vi.mock("../src/bridge/commands", () => ({
  skillsCatalog: vi.fn(async () => ({
    sources: [
      { id: "b", name: "VEXA Skills", enabled: true, managedKind: "bundled", source: { kind: "git", uri: "https://example.invalid/vexa-skills.git" } },
      { id: "off", name: "Old", enabled: false, managedKind: null, source: { kind: "local", path: "/gone" } },
      { id: "ok", name: "Mine", enabled: true, managedKind: null, source: { kind: "local", path: "/mine" } },
    ],
    skills: [{ id: "ok:pdf", name: "PDF", description: "", sourceId: "ok", sourcePath: "pdf/SKILL.md" }],
    diagnostics: [
      { sourceId: "b", ok: false, message: REASON },
      { sourceId: "off", ok: true, message: "Source is disabled." },
      { sourceId: "ok", ok: true, message: null },
    ],
  })),
  skillSourceAdd: vi.fn(),
  skillSourceDelete: vi.fn(),
  skillSourceRefresh: vi.fn(),
  skillSourceSetEnabled: vi.fn(),
}));

import { SkillsSettings } from "../src/settings/SkillsSettings";

afterEach(cleanup);

describe("the skill sources pane", () => {
  it("marks a source it cannot read unavailable and says why, once per source", async () => {
    const view = render(<SkillsSettings />);
    await act(async () => {});
    const card = (id: string) => view.container.querySelector(`[data-source-id="${id}"]`) as HTMLElement;
    expect(card("b").querySelector(".chip-unavailable")?.textContent).toBe("Unavailable");
    expect(card("b").querySelector(".banner-error")?.textContent).toBe(REASON);
    expect(card("off").querySelector(".chip-unavailable")).toBeNull();
    expect(card("ok").querySelector(".chip-unavailable")).toBeNull();
    expect(view.getAllByText(REASON)).toHaveLength(1);
  });
});
