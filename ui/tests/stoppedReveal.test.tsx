// @vitest-environment jsdom
// A reply goes on revealing at its pace once its stream has ended, unless the user stopped
// its run: then what had arrived shows whole at once, for that session only.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useStreamingReveal, forgetRevealProgress } from "../src/markdown/useStreamingReveal";
import { dispatchAssistantEvent } from "../src/stores/assistantStore";

function Reveal({ text, streaming, scope }: { text: string; streaming: boolean; scope: string }) {
  return <p data-testid={scope}>{useStreamingReveal(text, streaming, `m-${scope}`, scope)}</p>;
}

afterEach(() => {
  cleanup();
  forgetRevealProgress();
  vi.useRealTimers();
});

describe("a stopped reply", () => {
  it("shows whole when its run is stopped, while another session's reply goes on at its pace", () => {
    vi.useFakeTimers();
    // Once its stream has ended a reply shows a few of its blocks a frame.
    const text = `${"word ".repeat(20)}\n\n`.repeat(2000);
    const view = render(
      <>
        <Reveal text="" streaming scope="s1" />
        <Reveal text="" streaming scope="s2" />
      </>,
    );
    view.rerender(
      <>
        <Reveal text={text} streaming={false} scope="s1" />
        <Reveal text={text} streaming={false} scope="s2" />
      </>,
    );
    act(() => vi.advanceTimersByTime(20));
    const shown = (scope: string) => view.getByTestId(scope).textContent?.length ?? 0;
    expect(shown("s1")).toBeGreaterThan(0);
    expect(shown("s1")).toBeLessThan(text.length);

    act(() =>
      dispatchAssistantEvent({
        sessionId: "s1",
        runId: "r1",
        timestamp: 0,
        event: { type: "run_cancelled", payload: { run: { id: "r1", sessionId: "s1", status: "cancelled", startedAt: 0 } } },
      } as never),
    );
    expect(shown("s1")).toBe(text.length);
    expect(shown("s2")).toBeLessThan(text.length);
    act(() => vi.advanceTimersByTime(5000));
    expect(shown("s2")).toBe(text.length);
  });
});
