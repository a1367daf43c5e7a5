// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Composer } from "../src/composer/Composer";

const route = { inWorkspaceRoute: true, workspaceId: "w1", workspaceReady: true };

function submit(input: HTMLElement, text: string) {
  fireEvent.change(input, { target: { value: text } });
  fireEvent.keyDown(input, { key: "Enter" });
}

describe("composer output area", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("stays open while the pointer is over it, even when new messages come", async () => {
    const view = render(<Composer route={route} />);
    const input = view.container.querySelector("textarea")!;
    await act(async () => submit(input, "/first"));
    const area = () => view.container.querySelector(".composer-output") as HTMLElement;
    expect(area().hidden).toBe(false);
    fireEvent.mouseEnter(area());
    await act(async () => {
      vi.advanceTimersByTime(5000);
      submit(input, "/second");
    });
    await act(async () => vi.advanceTimersByTime(30000));
    expect(area().hidden).toBe(false);
    fireEvent.mouseLeave(area());
    await act(async () => vi.advanceTimersByTime(10001));
    expect(area().hidden).toBe(true);
  });
});

describe("prompts given back after a failed run", () => {
  afterEach(cleanup);

  it("fill a blank input and are added below unsent text, never dropped", () => {
    const consumed = vi.fn();
    const view = render(<Composer route={route} recoverablePrompt="first question" onRecoverablePromptConsumed={consumed} />);
    const input = view.container.querySelector("textarea")!;
    expect(input.value).toBe("first question");
    const giveBack = (text: string) => {
      view.rerender(<Composer route={route} recoverablePrompt="" onRecoverablePromptConsumed={consumed} />);
      view.rerender(<Composer route={route} recoverablePrompt={text} onRecoverablePromptConsumed={consumed} />);
    };
    giveBack("follow-up");
    expect(input.value).toBe("first question\n\nfollow-up");
    fireEvent.change(input, { target: { value: "same text " } });
    giveBack("same text");
    expect(input.value).toBe("same text ");
    expect(consumed).toHaveBeenCalledTimes(3);
  });
});
