// @vitest-environment jsdom
// What a reply's Markdown gives assistive technology: a task's checkbox is named by its
// item, and a box that scrolls sideways (code, a plain block, a table) can be reached by the
// keyboard and says what it holds, while one that fits stays out of the tab order.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MarkdownContent, StreamingMarkdown } from "../src/markdown/MarkdownContent";
import { outlineLevels } from "../src/markdown/headingOutline";

afterEach(cleanup);

describe("task lists", () => {
  it.each([
    ["a tight list", "- [x] Write the parser\n- [ ] Test the *lexer*\n", ["Write the parser", "Test the lexer"]],
    ["a loose list", "- [ ] First step\n\n- [x] Second step\n", ["First step", "Second step"]],
    ["a task holding a list", "- [ ] Ship\n  - [x] Build it\n  - plain note\n", ["Ship", "Build it"]],
  ])("%s names each checkbox by its own item", (_case, content, names) => {
    const { container } = render(<MarkdownContent content={content} />);
    const boxes = [...container.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((b) => b.getAttribute("aria-label"))).toEqual(names);
    expect(boxes.every((b) => b.disabled)).toBe(true);
  });

  it("keeps whether a task is done", () => {
    const { container } = render(<MarkdownContent content={"- [x] Done\n- [ ] Open\n"} />);
    expect([...container.querySelectorAll<HTMLInputElement>("input")].map((b) => b.checked)).toEqual([true, false]);
  });
});

describe("headings", () => {
  it.each([
    ["starting at ###", [3, 4, 4, 3, 5], [2, 3, 3, 2, 3]],
    ["starting at #", [1, 2, 3, 2, 1], [2, 3, 4, 3, 2]],
    ["skipping inside", [2, 5, 3, 6], [2, 3, 3, 4]],
    ["deeper than six", [1, 2, 3, 4, 5, 6], [2, 3, 4, 5, 6, 6]],
  ])("read below the page's heading, never skipping a level: %s", (_case, levels, shown) => {
    expect(outlineLevels(levels)).toEqual(shown);
  });

  const readLevels = (root: HTMLElement) =>
    [...root.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => `${h.tagName}:${h.getAttribute("aria-level") ?? "-"}`);

  it("keep their tags and read at their outline's level across the blocks of a streamed reply", () => {
    const text = "### Plan\n\nFirst.\n\n#### Step\n\nThen.\n\n## Summary\n\nDone.\n";
    const whole = render(<MarkdownContent content={text} />);
    expect(readLevels(whole.container)).toEqual(["H3:2", "H4:3", "H2:-"]);
    cleanup();
    // A reply's blocks render apart; the outline still spans them.
    const blocks = render(<StreamingMarkdown content={text} />);
    expect(blocks.container.querySelectorAll(".markdown").length).toBe(1);
    expect(readLevels(blocks.container)).toEqual(["H3:2", "H4:3", "H2:-"]);
  });
});

describe("boxes that scroll sideways", () => {
  // jsdom lays nothing out: each box reports the widths the test gives, and the observer
  // reports when the test says the layout changed.
  let observed: Array<{ callback: () => void; targets: Element[] }> = [];
  let widths = new Map<string, number>();
  beforeEach(() => {
    observed = [];
    widths = new Map();
    globalThis.ResizeObserver = class {
      entry: { callback: () => void; targets: Element[] };
      constructor(callback: () => void) {
        this.entry = { callback, targets: [] };
        observed.push(this.entry);
      }
      observe(el: Element) {
        this.entry.targets.push(el);
      }
      unobserve() {}
      disconnect() {
        observed = observed.filter((o) => o !== this.entry);
      }
    } as unknown as typeof ResizeObserver;
    Object.defineProperty(HTMLElement.prototype, "scrollWidth", {
      configurable: true,
      get(this: HTMLElement) {
        return widths.get(this.className) ?? 100;
      },
    });
    Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 100 });
  });
  const layout = () => act(() => observed.forEach((o) => o.callback()));

  const WIDE = "x".repeat(300);
  it.each([
    ["highlighted code", "```python\nprint('" + WIDE + "')\n```\n", "code-block", "python code"],
    ["a plain block", "```\n" + WIDE + "\n```\n", "md-pre md-pre-plain", "Code"],
    ["a table", `| a | b |\n|---|---|\n| ${WIDE} | 1 |\n`, "md-table-scroll", "Table"],
  ])("%s takes the focus while it overflows, and leaves the tab order once it fits", (_case, content, className, label) => {
    const { container } = render(<MarkdownContent content={content} />);
    const box = () => container.getElementsByClassName(className.split(" ")[0])[0] as HTMLElement;
    layout();
    expect(box().hasAttribute("tabindex")).toBe(false);

    widths.set(className, 400);
    layout();
    expect(box().tabIndex).toBe(0);
    expect(box().getAttribute("role")).toBe("group");
    expect(box().getAttribute("aria-label")).toBe(label);

    widths.set(className, 100);
    layout();
    expect(box().hasAttribute("tabindex")).toBe(false);
    expect(box().hasAttribute("aria-label")).toBe(false);
  });
});
