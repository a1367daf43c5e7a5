// @vitest-environment jsdom
// What a screen reader is told of the replies: each finished one once, in plain words,
// never its deltas, never what was there before the region appeared.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AssistantEventEnvelope } from "../src/bridge/types";
import { dispatchAssistantEvent, useReplyAnnouncementStore } from "../src/stores/assistantStore";
import { ANNOUNCED_CHARS, applyReplyEvent, noAnnouncements, plainReplyText } from "../src/stores/replyAnnouncements";
import { ReplyAnnouncer } from "../src/transcript/ReplyAnnouncer";
import { messageName } from "../src/transcript/AssistantTranscript";

afterEach(() => {
  cleanup();
  useReplyAnnouncementStore.setState({ bySession: noAnnouncements });
});

const completed = (id: string, text: string, role = "assistant", sessionId = "s1"): AssistantEventEnvelope =>
  ({
    sessionId,
    runId: "r1",
    workspaceId: "w1",
    timestamp: 0,
    event: { type: "assistant_message_completed", payload: { message: { id, sessionId, role, content: [{ type: "text", text }], createdAt: 0 } } },
  }) as never;
const delta = (id: string, text: string): AssistantEventEnvelope =>
  ({ sessionId: "s1", runId: "r1", timestamp: 0, event: { type: "assistant_delta", payload: { message_id: id, text } } }) as never;

describe("the replies announced", () => {
  it.each([
    ["**Done**: see `build.sh`.", "Done: see build.sh."],
    ["# Plan\n\n- one\n- two\n\n1. three", "Plan one two three"],
    ["See [the docs](https://example.org) and ![a chart](c.png).", "See the docs and a chart."],
    ["```bash\nmake\n```", "make"],
    ["Rename *file_name.py* to __other_name.py__ ~~now~~", "Rename file_name.py to other_name.py now"],
  ])("reads %j as %j", (markdown, words) => expect(plainReplyText(markdown)).toBe(words));

  it("reads at most its first thousand characters", () => {
    const text = plainReplyText("w".repeat(5000));
    expect(text.length).toBe(ANNOUNCED_CHARS);
    expect(text.endsWith("…")).toBe(true);
  });

  it("takes each finished reply with text once, and nothing else", () => {
    let all = applyReplyEvent(noAnnouncements, completed("m1", "Hello there"));
    expect(all.s1.map((a) => [a.messageId, a.text])).toEqual([["m1", "Hello there"]]);
    expect(applyReplyEvent(all, completed("m1", "Hello there, edited"))).toBe(all);
    for (const other of [delta("m2", "Hel"), completed("m3", "  "), completed("m4", "mine", "user")]) expect(applyReplyEvent(all, other)).toBe(all);
    for (let i = 0; i < 5; i++) all = applyReplyEvent(all, completed(`n${i}`, `reply ${i}`));
    expect(all.s1.map((a) => a.messageId)).toEqual(["n2", "n3", "n4"]);
  });

  it("fills the live region when a reply has arrived, not while it streams, and only for its session", () => {
    dispatchAssistantEvent(completed("old", "Before the page showed it"));
    const view = render(<ReplyAnnouncer sessionId="s1" />);
    const region = view.getByRole("log", { name: "Replies" });
    // What is read out: the generated words of each entry, not a copy of the reply's text.
    const said = () => [...region.querySelectorAll("p")].map((p) => p.dataset.announcement);
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(said()).toEqual([]);
    act(() => dispatchAssistantEvent(delta("m1", "Hel")));
    expect(said()).toEqual([]);
    act(() => dispatchAssistantEvent(completed("m1", "Hello there")));
    expect(said()).toEqual(["Vexa replied: Hello there"]);
    expect(region.textContent).toBe("");
    act(() => dispatchAssistantEvent(completed("x1", "Elsewhere", "assistant", "s2")));
    expect(said()).toEqual(["Vexa replied: Hello there"]);
  });

  it("names a message by its author and time", () => {
    const at = new Date(2026, 0, 1, 9, 5).getTime();
    expect(messageName("Vexa", at)).toBe("Vexa, 09:05");
    expect(messageName("You", undefined)).toBe("You");
  });
});
