// @vitest-environment jsdom
// A streamed reply as the transcript shows it: revealed at its pace whatever the display's
// frame rate, drawn once (the blocks it streamed stay when it ends), and its diagrams drawn
// one at a time once the reveal has caught up with the text.
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StreamingMarkdown, StreamingMarkdownBlocks } from "../src/markdown/MarkdownContent";
import { forgetRevealProgress, useStreamingReveal } from "../src/markdown/useStreamingReveal";

// The diagram facility, as far as the page uses it: each render is timed against the others.
const drawn = vi.hoisted(() => ({ running: 0, most: 0, codes: [] as string[] }));
vi.mock("mermaid", () => ({
  default: {
    initialize: () => {},
    parse: async () => true,
    render: async (id: string, text: string) => {
      drawn.running += 1;
      drawn.most = Math.max(drawn.most, drawn.running);
      drawn.codes.push(text);
      await new Promise((resolve) => setTimeout(resolve, 5));
      drawn.running -= 1;
      return { svg: `<svg id="${id}" xmlns="http://www.w3.org/2000/svg"><text>${text.split("\n")[1]}</text></svg>` };
    },
  },
}));

afterEach(() => {
  cleanup();
  forgetRevealProgress();
  vi.useRealTimers();
});

const SECTION = (i: number) =>
  `## Part ${i}\n\nSome *prose* of part ${i}.\n\n\`\`\`python\nv = run("x", ${i})  # note\n\`\`\`\n\n| a | b |\n|---|---|\n| ${i} | y |\n\n`;

describe("a streamed reply", () => {
  it("keeps its blocks' elements when it ends", () => {
    const text = Array.from({ length: 4 }, (_, i) => SECTION(i)).join("") + "The end.";
    const view = render(<StreamingMarkdownBlocks content={text} isStreaming />);
    const before = [...view.container.querySelectorAll(".code-block, table, h2")];
    view.rerender(<StreamingMarkdownBlocks content={text} isStreaming={false} />);
    const after = [...view.container.querySelectorAll(".code-block, table, h2")];
    expect(after).toHaveLength(before.length);
    expect(after.every((el, i) => el === before[i])).toBe(true);
  });

  it("steps 18 times a second on a 60 Hz display, not at the display's next divisor", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "performance"] });
    const steps: number[] = [];
    function Reveal({ text }: { text: string }) {
      const shown = useStreamingReveal(text, true, "m1");
      if (steps.at(-1) !== shown.length) steps.push(shown.length);
      return null;
    }
    render(<Reveal text={"x".repeat(1_000_000)} />);
    // One frame at a time (the fake clock's are 16 ms apart), each step drawn as it comes.
    for (let t = 0; t < 1000; t += 16) act(() => vi.advanceTimersByTime(16));
    // The first step comes with the first frame, then one each 1/18 s.
    expect(steps.length - 1).toBeGreaterThanOrEqual(18);
    expect(steps.length - 1).toBeLessThanOrEqual(19);
  });

  const diagram = (i: number) => `\`\`\`mermaid\ngraph LR\n  A${i} --> B${i}\n\`\`\`\n\n`;
  const pictures = (view: ReturnType<typeof render>) => view.container.querySelectorAll('[data-testid="mermaid-diagram"] svg');

  it("draws its diagrams once the reveal has caught up with the text", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const text = `${"Words before. ".repeat(100)}\n\n${diagram(1)}${`${"Words after. ".repeat(100)}\n\n`.repeat(40)}The end.`;
    const view = render(<StreamingMarkdown content={text.slice(0, 10)} isStreaming revealKey="m2" />);
    view.rerender(<StreamingMarkdown content={text} isStreaming={false} revealKey="m2" />);
    // Its stream has ended: a frame shows a budget of whole blocks, and what follows the
    // diagram takes more than one.
    act(() => vi.advanceTimersByTime(16));
    expect(view.container.querySelector(".mermaid-source")).not.toBeNull();
    expect(view.container.textContent).not.toContain("The end.");
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(drawn.codes).toEqual([]);
    act(() => vi.advanceTimersByTime(1000));
    expect(view.container.textContent).toContain("The end.");
    await waitFor(() => expect(pictures(view)).toHaveLength(1), { timeout: 5000 });
  });

  it("draws the diagrams of a reply shown whole one at a time", async () => {
    drawn.most = 0;
    const view = render(<StreamingMarkdown content={`Three.\n\n${diagram(4)}${diagram(5)}${diagram(6)}Done.`} />);
    await waitFor(() => expect(pictures(view)).toHaveLength(3), { timeout: 5000 });
    expect(drawn.most).toBe(1);
  });
});
