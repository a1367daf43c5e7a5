// Pure layout and scrolling rules of the measured virtual list.

export interface RowPosition {
  key: string;
  top: number;
  size: number;
}

export interface ListLayout {
  positions: RowPosition[];
  totalHeight: number;
  footerTop: number;
}

export function computeLayout(
  keys: string[],
  sizes: ReadonlyMap<string, number>,
  estimate: number,
  gap: number,
  footerHeight: number,
  hasFooter: boolean,
): ListLayout {
  const positions: RowPosition[] = [];
  let top = 0;
  keys.forEach((key, index) => {
    const size = sizes.get(key) ?? estimate;
    positions.push({ key, top, size });
    top += size + (index < keys.length - 1 ? gap : 0);
  });
  return { positions, footerTop: top, totalHeight: top + (hasFooter ? footerHeight : 0) };
}

export function mountedRange(
  positions: RowPosition[],
  offset: number,
  visibleHeight: number,
  overscan: number,
): { start: number; end: number } {
  if (!positions.length) return { start: 0, end: -1 };
  const last = positions.length - 1;
  const low = Math.max(0, offset - overscan);
  const high = offset + visibleHeight + overscan;
  let start = last;
  for (let i = 0; i < positions.length; i++) {
    if (positions[i].top + positions[i].size >= low) {
      start = i;
      break;
    }
  }
  let end = last;
  for (let i = start; i < positions.length; i++) {
    if (positions[i].top >= high) {
      end = i;
      break;
    }
  }
  return { start, end };
}

export interface ScrollInput {
  offset: number;
  contentHeight: number;
  visibleHeight: number;
  lastScrollTop: number;
  programmatic: boolean;
  /** The user's own hand moved the list (wheel, keys, scrollbar, touch) just now. */
  byUser: boolean;
  stickToBottom: boolean;
}

export interface ScrollOutcome {
  stickToBottom: boolean;
  approachTop: boolean;
  lastScrollTop: number;
}

/**
 * Follows the bottom on a scroll event. Only the user ends following: a move that is not
 * theirs (the browser clamping a shrunk list, a size change caught between its scroll and
 * its event) leaves the list following, and the list goes back to the bottom.
 */
export function followBottom(input: ScrollInput): ScrollOutcome {
  const { offset, contentHeight, visibleHeight, lastScrollTop, programmatic, byUser } = input;
  const distance = contentHeight - offset - visibleHeight;
  const up = offset < lastScrollTop - 1;
  const down = offset > lastScrollTop + 1;
  let stick = input.stickToBottom;
  if (up && !programmatic && distance > 1) {
    if (byUser) stick = false;
  } else if (up && !programmatic) {
    stick = true;
  } else if (programmatic) {
    // Our own scrolls never end following: the event comes a frame later, and rows that
    // grew or a view that shrank meanwhile put the bottom farther off than where we went.
    stick = stick || distance < 180;
  } else if (down) {
    stick = byUser ? distance < 180 : stick || distance < 180;
  }
  const approachTop = up && !programmatic && distance > 1 && !stick && offset < 600;
  return { stickToBottom: stick, approachTop, lastScrollTop: offset };
}

/**
 * The offset to remember after a size change. A list that follows the bottom and sits at
 * the new maximum below its last offset was pulled back by the browser (its content shrank
 * or its view grew): the move is not the user's, so its scroll event, which comes a frame
 * later, must not read as scrolling up when the view has shrunk again by then.
 */
export function settledScrollTop(stick: boolean, offset: number, lastScrollTop: number, maxOffset: number): number {
  return stick && offset < lastScrollTop && offset >= maxOffset - 1 ? offset : lastScrollTop;
}

/** Offset change that keeps the row under the eye still after a relayout; 0 when none. */
/**
 * How far the offset moves so the row under the eye stays still: `eyeKey`'s row when both
 * layouts hold it, else the last row whose top is at or above the offset. A row that grew
 * or shrank itself is answered inside it, where its content moved (the list's eye), not here.
 */
export function anchorDelta(previous: RowPosition[], next: RowPosition[], offset: number, eyeKey?: string | null): number {
  if (!previous.length || !next.length) return 0;
  let found = eyeKey ? previous.findIndex((p) => p.key === eyeKey) : -1;
  if (found < 0 || !next.some((p) => p.key === eyeKey)) {
    found = -1;
    let lo = 0;
    let hi = previous.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (previous[mid].top <= offset) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
  }
  if (found < 0) return 0;
  const same = (row: RowPosition | undefined) => (row ? next.find((p) => p.key === row.key) : undefined);
  const anchor = previous[found];
  const now = same(anchor);
  if (!now) return 0;
  let delta = now.top - anchor.top;
  // Rows put in right below the anchor (a page of older messages under the "load earlier"
  // row, with the view at the very top) leave the anchor where it is; the row the eye is
  // on is then the next one, which must not move. An anchor whose own size changed moved
  // the rows below it by that: they are not the eye's.
  if (Math.abs(delta) < 1 && Math.abs(now.size - anchor.size) < 1) {
    const below = previous[found + 1];
    const moved = same(below);
    delta = moved && below ? moved.top - below.top : 0;
  }
  return Math.abs(delta) >= 1 ? delta : 0;
}

export function acceptHeight(known: number | undefined, reported: number): boolean {
  if (!Number.isFinite(reported) || reported <= 0) return false;
  return known === undefined || Math.abs(known - reported) > 1;
}
