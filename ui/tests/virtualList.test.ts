import { describe, expect, it } from "vitest";
import { acceptHeight, anchorDelta, computeLayout, followBottom, mountedRange, settledScrollTop } from "../src/virtual/layout";

const keys = (n: number) => Array.from({ length: n }, (_, i) => `k${i}`);

describe("layout", () => {
  it("100 unmeasured rows with the transcript settings total 6044 px", () => {
    const layout = computeLayout(keys(100), new Map(), 48, 12, 56, true);
    expect(layout.totalHeight).toBe(100 * 48 + 99 * 12 + 56);
    expect(layout.footerTop).toBe(100 * 48 + 99 * 12);
  });

  it("measured rows replace the estimate", () => {
    const layout = computeLayout(["a", "b"], new Map([["a", 100]]), 50, 10, 0, false);
    expect(layout.positions).toEqual([
      { key: "a", top: 0, size: 100 },
      { key: "b", top: 110, size: 50 },
    ]);
    expect(layout.totalHeight).toBe(160);
  });

  it("an empty list mounts nothing", () => {
    expect(mountedRange([], 0, 500, 100)).toEqual({ start: 0, end: -1 });
  });

  it("mounts the window with overscan and one row beyond", () => {
    const { positions } = computeLayout(keys(100), new Map(), 100, 0, 0, false);
    expect(mountedRange(positions, 2000, 500, 300)).toEqual({ start: 16, end: 28 });
    expect(mountedRange(positions, 0, 500, 0)).toEqual({ start: 0, end: 5 });
    expect(mountedRange(positions, 99999, 500, 0)).toEqual({ start: 99, end: 99 });
  });

  it.each([
    [undefined, 10, true],
    [10, 10.5, false],
    [10, 12, true],
    [undefined, 0, false],
    [undefined, Number.NaN, false],
    [undefined, -3, false],
  ])("known %s reported %s → %s", (known, reported, accepted) => {
    expect(acceptHeight(known, reported)).toBe(accepted);
  });
});

describe("following the bottom", () => {
  const base = { contentHeight: 5000, visibleHeight: 500, programmatic: false, byUser: true, stickToBottom: true };

  it("two pixels up from the very bottom stops sticking", () => {
    expect(followBottom({ ...base, offset: 4498, lastScrollTop: 4500 })).toMatchObject({ stickToBottom: false, approachTop: false });
  });

  it("scrolling down to within 180 px of the bottom sticks again", () => {
    expect(followBottom({ ...base, stickToBottom: false, offset: 4330, lastScrollTop: 4000 }).stickToBottom).toBe(true);
    expect(followBottom({ ...base, stickToBottom: false, offset: 4300, lastScrollTop: 4000 }).stickToBottom).toBe(false);
  });

  it("moving up near the top asks for older rows", () => {
    expect(followBottom({ ...base, offset: 599, lastScrollTop: 700 })).toMatchObject({ approachTop: true, stickToBottom: false });
    expect(followBottom({ ...base, offset: 600, lastScrollTop: 700 }).approachTop).toBe(false);
  });

  it("a programmatic scroll near the bottom sticks again", () => {
    expect(followBottom({ ...base, stickToBottom: false, programmatic: true, offset: 4500, lastScrollTop: 4500 }).stickToBottom).toBe(true);
    expect(followBottom({ ...base, stickToBottom: false, programmatic: true, offset: 4000, lastScrollTop: 3000 }).stickToBottom).toBe(false);
  });

  it("our own scroll to the bottom keeps following when the view shrank or rows grew before its event", () => {
    // Scrolled to the bottom of 5000 px in a 500 px view; a card then took 250 px of the view.
    expect(followBottom({ ...base, programmatic: true, offset: 4500, lastScrollTop: 4100, visibleHeight: 250 }).stickToBottom).toBe(true);
    // Rows grew by 400 px before the event came.
    expect(followBottom({ ...base, programmatic: true, offset: 4500, lastScrollTop: 4100, contentHeight: 5400 }).stickToBottom).toBe(true);
  });

  // 4 px above the bottom of 5000 px: the browser clamped a list that shrank, and it grew
  // again before the event; or a script moved it.
  it.each([
    ["up, off the bottom", { offset: 4496, lastScrollTop: 4500 }],
    ["up, near the top", { offset: 100, lastScrollTop: 4500 }],
    ["down, far from the bottom", { offset: 3000, lastScrollTop: 2000 }],
  ])("a move that is not the user's keeps following: %s", (_what, move) => {
    expect(followBottom({ ...base, ...move, byUser: false })).toMatchObject({ stickToBottom: true, approachTop: false });
  });

  it("a move that is not the user's, while not following, still asks for older rows near the top", () => {
    expect(followBottom({ ...base, byUser: false, stickToBottom: false, offset: 0, lastScrollTop: 900 })).toMatchObject({
      stickToBottom: false,
      approachTop: true,
    });
  });

  it("a one-pixel jitter keeps the state", () => {
    expect(followBottom({ ...base, stickToBottom: false, offset: 1000, lastScrollTop: 1001 }).stickToBottom).toBe(false);
  });
});

describe("an offset the browser pulled back", () => {
  // The view grew by 14 px at the bottom of 882 px: the browser moved the offset 509 → 495.
  it("is remembered as the list's own while it follows the bottom", () => {
    expect(settledScrollTop(true, 495, 509, 495)).toBe(495);
    // Its scroll event comes after a card shrank the view to 140 px: not the user scrolling up.
    expect(followBottom({ offset: 495, lastScrollTop: 495, contentHeight: 882, visibleHeight: 140, programmatic: false, byUser: false, stickToBottom: true }).stickToBottom).toBe(true);
  });

  it.each([
    ["not following", false, 495, 509, 495],
    ["above the maximum: the user's own move", true, 400, 509, 495],
    ["moved down", true, 520, 509, 530],
  ])("is left alone when %s", (_what, stick, offset, last, max) => {
    expect(settledScrollTop(stick, offset, last, max)).toBe(last);
  });
});

describe("keeping the anchor", () => {
  it("prepended rows above keep the first visible row in place", () => {
    const before = computeLayout(["c", "d", "e"], new Map(), 100, 0, 0, false).positions;
    const after = computeLayout(["a", "b", "c", "d", "e"], new Map(), 100, 0, 0, false).positions;
    expect(anchorDelta(before, after, 150)).toBe(200);
  });

  it("a row above growing moves the view by its growth", () => {
    const before = computeLayout(["a", "b", "c"], new Map(), 100, 10, 0, false).positions;
    const after = computeLayout(["a", "b", "c"], new Map([["a", 400]]), 100, 10, 0, false).positions;
    expect(anchorDelta(before, after, 220)).toBe(300);
  });

  it("at the very top, older rows put in under the load-earlier row keep the first message in place", () => {
    const sizes = new Map([["load-earlier", 40]]);
    const before = computeLayout(["load-earlier", "m3", "m4"], sizes, 100, 12, 0, false).positions;
    const after = computeLayout(["load-earlier", "m1", "m2", "m3", "m4"], sizes, 100, 12, 0, false).positions;
    expect(anchorDelta(before, after, 0)).toBe(224);
    // A row that did not move keeps the view where it is.
    expect(anchorDelta(before, before, 0)).toBe(0);
  });

  it("a row under the eye that grows itself is left to the eye inside it, and the eye's row is the anchor", () => {
    // The view is 250 px into row b, which grows by 300 (a diagram drawn somewhere in it).
    const before = computeLayout(["a", "b", "c"], new Map([["b", 400]]), 100, 10, 0, false).positions;
    const grown = computeLayout(["a", "b", "c"], new Map([["b", 700]]), 100, 10, 0, false).positions;
    expect(anchorDelta(before, grown, 360)).toBe(0);
    // The eye moved the offset past b's old bottom to follow its text: b stays the anchor.
    expect(anchorDelta(before, grown, 660, "b")).toBe(0);
    // Row a grows as well: b moves down by that, whatever the offset says.
    const both = computeLayout(["a", "b", "c"], new Map([["a", 150], ["b", 700]]), 100, 10, 0, false).positions;
    expect(anchorDelta(before, both, 660, "b")).toBe(50);
  });

  it("nothing moves when the anchor row is gone", () => {
    const before = computeLayout(["a", "b"], new Map(), 100, 0, 0, false).positions;
    const after = computeLayout(["x", "y"], new Map(), 100, 0, 0, false).positions;
    expect(anchorDelta(before, after, 120)).toBe(0);
  });
});
