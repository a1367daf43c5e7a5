import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import {
  acceptHeight,
  anchorDelta,
  computeLayout,
  followBottom,
  mountedRange,
  settledScrollTop,
  type ListLayout,
} from "./layout";

const FOOTER_KEY = "__footer__";
// Scroll events this long after the user's wheel, key or touch are theirs: wheel and key
// scrolls run smoothly over several frames.
const USER_SCROLL_MS = 700;
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
const PAGE_EVENT = "mvl-page";
const EYE_DEPTH = 32;

/**
 * The element under the eye in `row`, at the line `line` (a viewport coordinate): the first
 * element that starts at or below the line, found by going down through the element the
 * line crosses. When that one holds none (a block of text, a picture), the element after it
 * is taken: it moves with what grows above it, and is not the one a change replaces.
 */
function eyeIn(row: Element, line: number): Element {
  let node: Element = row;
  let after: Element | null = null;
  for (let depth = 0; depth < EYE_DEPTH && !(node instanceof SVGElement); depth++) {
    const children = [...node.children];
    const at = children.findIndex((child) => {
      const box = child.getBoundingClientRect();
      return box.bottom > line && box.height > 0;
    });
    if (at < 0) break;
    if (children[at].getBoundingClientRect().top >= line) return children[at];
    after = children.slice(at + 1).find((child) => child.getBoundingClientRect().height > 0) ?? after;
    node = children[at];
  }
  return after ?? node;
}

/**
 * Pages the list whose scroller is `el` up (-1) or down (1) as its own PageUp or PageDown
 * would, for a control outside it that takes those keys for it (the composer under the
 * conversation). Whether `el` is such a list.
 */
export function pageList(el: Element | null, direction: -1 | 1): boolean {
  if (!el?.classList.contains("mvl")) return false;
  el.dispatchEvent(new CustomEvent(PAGE_EVENT, { detail: direction }));
  return true;
}

export interface MeasuredVirtualListProps<T> {
  items: T[];
  itemKey: (item: T, index: number) => string;
  renderItem: (item: T, index: number) => ReactNode;
  className?: string;
  /** Names the list as a region the keyboard can reach and scroll, whatever its rows hold. */
  label?: string;
  estimateSize?: number;
  overscan?: number;
  gap?: number;
  footer?: ReactNode;
  footerEstimateSize?: number;
  initialScrollToBottom?: boolean;
  scrollToBottomSignal?: number | string | null;
  scrollToBottomBehavior?: ScrollBehavior;
  forceScrollToBottomKey?: string | null;
  /** Every change (past the first render) scrolls to the bottom and sticks there, wherever the user was. */
  scrollToBottomRequest?: number;
  throttledMeasureKeys?: ReadonlySet<string> | null;
  measureThrottleMs?: number;
  onNearBottomChange?: (near: boolean) => void;
  onApproachTop?: () => void;
}

interface MeasuredItemProps {
  cacheKey: string;
  top: number;
  onMeasure: (key: string, height: number) => void;
  /** Told of every size change at once, throttled or not. */
  onResize: () => void;
  throttleMeasure: boolean;
  measureThrottleMs: number;
  children: ReactNode;
}

const MeasuredItem = memo(function MeasuredItem({
  cacheKey,
  top,
  onMeasure,
  onResize,
  throttleMeasure,
  measureThrottleMs,
  children,
}: MeasuredItemProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let lastReport = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const report = () => {
      lastReport = Date.now();
      onMeasure(cacheKey, el.getBoundingClientRect().height);
    };
    report();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      onResize();
      if (!throttleMeasure) return report();
      const since = Date.now() - lastReport;
      if (since >= measureThrottleMs) return report();
      if (!timer) {
        timer = setTimeout(() => {
          timer = null;
          report();
        }, measureThrottleMs - since);
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer) clearTimeout(timer);
    };
  }, [cacheKey, throttleMeasure, measureThrottleMs, onMeasure, onResize]);
  return (
    <div ref={ref} className="mvl-item" data-key={cacheKey} style={{ position: "absolute", top, left: 0, right: 0 }}>
      {children}
    </div>
  );
});

export function MeasuredVirtualList<T>(props: MeasuredVirtualListProps<T>) {
  const {
    items,
    itemKey,
    renderItem,
    className,
    label,
    estimateSize = 160,
    overscan = 900,
    gap = 0,
    footer,
    footerEstimateSize = 1,
    initialScrollToBottom = false,
    scrollToBottomSignal,
    scrollToBottomBehavior = "auto",
    forceScrollToBottomKey,
    scrollToBottomRequest,
    throttledMeasureKeys,
    measureThrottleMs = 250,
    onNearBottomChange,
    onApproachTop,
  } = props;
  const hasFooter = footer !== undefined && footer !== null && footer !== false;

  const scroller = useRef<HTMLDivElement>(null);
  const footerRef = useRef<HTMLDivElement>(null);
  const sizes = useRef(new Map<string, number>());
  const [version, setVersion] = useState(0);
  const [viewport, setViewport] = useState({ offset: 0, height: 0 });
  const [footerHeight, setFooterHeight] = useState(hasFooter ? footerEstimateSize : 0);
  const stick = useRef(true);
  const lastScrollTop = useRef(0);
  const programmatic = useRef(false);
  const userUntil = useRef(0);
  const pointerHeld = useRef(false);
  const initialDone = useRef(false);
  const previousLayout = useRef<ListLayout | null>(null);
  const frame = useRef(0);
  // The element under the eye, in the row at the top of the view, and how far below the
  // row's top it was. A row that grows above it (a diagram drawn, an image loaded) moves
  // its content inside the row, which the rows' places do not tell: the offset follows the
  // element as the row's size changes, before the frame is painted. Scrolling moves the
  // row and the element alike, so only a move inside the row is followed.
  const eye = useRef<{ key: string; row: Element; node: Element; inRow: number } | null>(null);
  const callbacks = useRef({ onNearBottomChange, onApproachTop });
  callbacks.current = { onNearBottomChange, onApproachTop };

  const keys = useMemo(() => items.map((item, index) => itemKey(item, index)), [items, itemKey]);

  useEffect(() => {
    const present = new Set(keys);
    for (const key of [...sizes.current.keys()]) {
      if (key !== FOOTER_KEY && !present.has(key)) sizes.current.delete(key);
    }
  }, [keys]);

  const layout = useMemo(
    () => computeLayout(keys, sizes.current, estimateSize, gap, hasFooter ? footerHeight : 0, hasFooter),
    // version bumps when a measured height changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, estimateSize, gap, footerHeight, hasFooter, version],
  );
  // A new layout that moves the row under the eye is answered by moving the offset as it
  // commits (below); the rows mounted now are those of the moved offset, so no render is
  // spent on rows that the same frame takes away again.
  let rangeOffset = viewport.offset;
  // A list that opens at its bottom mounts its last rows from the first render on, not the
  // first ones that its scroll to the bottom takes away again.
  if (initialScrollToBottom && !initialDone.current) rangeOffset = Math.max(0, layout.totalHeight - viewport.height);
  const committed = previousLayout.current;
  if (scroller.current && committed && committed !== layout && !stick.current) {
    const delta = anchorDelta(committed.positions, layout.positions, scroller.current.scrollTop);
    if (delta) rangeOffset = scroller.current.scrollTop + delta;
  }
  const { start, end } = mountedRange(layout.positions, rangeOffset, viewport.height, overscan);

  const onMeasure = useCallback((key: string, height: number) => {
    if (!acceptHeight(sizes.current.get(key), height)) return;
    sizes.current.set(key, height);
    setVersion((v) => v + 1);
  }, []);

  // A size change the browser answered by pulling the offset back is remembered as ours.
  const settleOffset = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    lastScrollTop.current = settledScrollTop(stick.current, el.scrollTop, lastScrollTop.current, max);
  }, []);

  const readViewport = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    setViewport((v) =>
      v.offset === el.scrollTop && v.height === el.clientHeight ? v : { offset: el.scrollTop, height: el.clientHeight },
    );
  }, []);

  const holdEye = useCallback(() => {
    const el = scroller.current;
    const seen = eye.current;
    if (!el || !seen || stick.current || !seen.node.isConnected || !seen.row.isConnected) return;
    const inRow = seen.node.getBoundingClientRect().top - seen.row.getBoundingClientRect().top;
    const delta = inRow - seen.inRow;
    // Half a pixel at a time, or what a row's many small changes leave would add up.
    if (Math.abs(delta) < 0.5) return;
    seen.inRow = inRow;
    programmatic.current = true;
    el.scrollTop += delta;
    lastScrollTop.current = el.scrollTop;
  }, []);

  // What lies under the eye now, once any move inside its row so far has been followed.
  const noteEye = useCallback(() => {
    holdEye();
    const el = scroller.current;
    eye.current = null;
    if (!el || stick.current) return;
    const line = el.getBoundingClientRect().top;
    for (const row of el.firstElementChild?.children ?? []) {
      const key = (row as HTMLElement).dataset.key;
      const box = row.getBoundingClientRect();
      if (!key || box.top > line || box.bottom <= line) continue;
      const node = eyeIn(row, line);
      eye.current = { key, row, node, inRow: node.getBoundingClientRect().top - box.top };
      return;
    }
  }, [holdEye]);

  // A row's size changed: what is under the eye stays where it was, and a clamp of the
  // offset that followed is remembered as ours.
  const onRowResize = useCallback(() => {
    holdEye();
    settleOffset();
  }, [holdEye, settleOffset]);

  const scheduleViewport = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      readViewport();
      noteEye();
    });
  }, [readViewport, noteEye]);

  // Whatever moved the list's extent (its own height, a row's, the footer's place), a list
  // that follows the bottom goes to the new one at once: a clamp is remembered as ours, and
  // growth is scrolled to before its scroll event could read as the user's.
  const keepBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    settleOffset();
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    if (stick.current && max - el.scrollTop > 1) {
      programmatic.current = true;
      el.scrollTop = max;
    }
    scheduleViewport();
  }, [scheduleViewport, settleOffset]);

  const maxOffset = () => {
    const el = scroller.current;
    return el ? Math.max(0, el.scrollHeight - el.clientHeight) : 0;
  };

  const scrollToBottom = useCallback((behavior: ScrollBehavior) => {
    requestAnimationFrame(() => {
      const el = scroller.current;
      if (!el) return;
      const max = Math.max(0, el.scrollHeight - el.clientHeight);
      if (Math.abs(el.scrollTop - max) < 1) return;
      programmatic.current = true;
      el.scrollTo({ top: max, behavior });
    });
  }, []);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const wasProgrammatic = programmatic.current;
    programmatic.current = false;
    const byUser = pointerHeld.current || performance.now() < userUntil.current;
    const outcome = followBottom({
      offset: el.scrollTop,
      contentHeight: el.scrollHeight,
      visibleHeight: el.clientHeight,
      lastScrollTop: lastScrollTop.current,
      programmatic: wasProgrammatic,
      byUser,
      stickToBottom: stick.current,
    });
    lastScrollTop.current = outcome.lastScrollTop;
    stick.current = outcome.stickToBottom;
    if (outcome.approachTop) callbacks.current.onApproachTop?.();
    callbacks.current.onNearBottomChange?.(stick.current);
    // A move off the bottom that was not the user's is taken back.
    if (stick.current && !byUser) keepBottom();
    else scheduleViewport();
  }, [keepBottom, scheduleViewport]);

  const markUser = useCallback(() => {
    userUntil.current = performance.now() + USER_SCROLL_MS;
  }, []);
  const onKeyDown = useCallback(
    (event: React.KeyboardEvent) => {
      if (SCROLL_KEYS.has(event.key)) markUser();
    },
    [markUser],
  );
  // The scrollbar's drag, a selection dragged past the edge: the user's while the pointer is down.
  const onPointerDown = useCallback(() => {
    pointerHeld.current = true;
    const release = () => {
      pointerHeld.current = false;
      markUser();
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
    };
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
  }, [markUser]);

  const onWheel = useCallback((event: React.WheelEvent) => {
    markUser();
    if (event.deltaY >= 0) return;
    const el = scroller.current;
    if (el && el.scrollTop <= 0) {
      callbacks.current.onApproachTop?.();
    } else if (stick.current) {
      stick.current = false;
      callbacks.current.onNearBottomChange?.(false);
    }
  }, [markUser]);

  useLayoutEffect(() => {
    readViewport();
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // A list that sticks to the bottom keeps it when its own height changes (the composer
    // below it grows or shrinks, the window is resized).
    const observer = new ResizeObserver(keepBottom);
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [readViewport, keepBottom]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onPage = (event: Event) => {
      markUser();
      // A page less a line or two, so the line read last stays in view.
      el.scrollBy({ top: (event as CustomEvent<number>).detail * Math.max(40, el.clientHeight - 40) });
    };
    el.addEventListener(PAGE_EVENT, onPage);
    return () => el.removeEventListener(PAGE_EVENT, onPage);
  }, [markUser]);

  // Initial scroll: the first time there are rows, before the first paint.
  useLayoutEffect(() => {
    if (!initialScrollToBottom || initialDone.current || !items.length) return;
    initialDone.current = true;
    const el = scroller.current;
    if (!el) return;
    programmatic.current = true;
    el.scrollTop = Math.max(0, el.scrollHeight - el.clientHeight);
    lastScrollTop.current = el.scrollTop;
    readViewport();
  }, [initialScrollToBottom, items.length, readViewport]);

  const initialDue = initialScrollToBottom && !initialDone.current;
  useEffect(() => {
    if (scrollToBottomSignal === undefined || scrollToBottomSignal === null) return;
    if (initialDue || !stick.current) return;
    scrollToBottom(scrollToBottomBehavior);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollToBottomSignal]);

  const stickAndScroll = () => {
    stick.current = true;
    callbacks.current.onNearBottomChange?.(true);
    scrollToBottom(scrollToBottomBehavior);
  };
  const firstForceKey = useRef(true);
  useEffect(() => {
    if (firstForceKey.current) {
      firstForceKey.current = false;
      return;
    }
    if (forceScrollToBottomKey === undefined || forceScrollToBottomKey === null) return;
    stickAndScroll();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [forceScrollToBottomKey]);
  const firstRequest = useRef(true);
  useEffect(() => {
    if (firstRequest.current) {
      firstRequest.current = false;
      return;
    }
    if (scrollToBottomRequest === undefined) return;
    stickAndScroll();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollToBottomRequest]);

  // Growth while sticking, and the anchor otherwise, before paint. The mounted range
  // follows the moved offset at once, so the frame never shows the rows of the old one.
  useLayoutEffect(() => {
    const el = scroller.current;
    const previous = previousLayout.current;
    previousLayout.current = layout;
    if (!el) return;
    if (stick.current) {
      eye.current = null;
      if (previous && previous.totalHeight !== layout.totalHeight) {
        const max = maxOffset();
        if (max - el.scrollTop > 1) {
          programmatic.current = true;
          el.scrollTop = max;
          readViewport();
        } else {
          // The list got shorter and the browser clamped the offset: that scroll is ours,
          // not the user's. Taken as theirs, a row growing again before the scroll event
          // (a finished reply re-rendered whole) would leave the list off the bottom.
          lastScrollTop.current = el.scrollTop;
        }
      }
      return;
    }
    if (!previous) return;
    holdEye();
    const delta = anchorDelta(previous.positions, layout.positions, el.scrollTop, eye.current?.key);
    if (delta) {
      programmatic.current = true;
      el.scrollTop = el.scrollTop + delta;
      readViewport();
    }
    noteEye();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [layout]);

  // After every render: the footer's content can change its height whatever changed. The
  // state is set only when the height did change, so this settles.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    if (!hasFooter || !footerRef.current) return;
    const height = footerRef.current.getBoundingClientRect().height;
    if (height >= 0 && Math.abs(height - footerHeight) >= 1) setFooterHeight(height);
  });

  // The footer follows the last row's real bottom. The row's measured height may lag (a
  // streamed reply reports at most every 250 ms), and a footer placed by the lagging
  // layout would lie over the text that grew meanwhile. Its place is part of the list's
  // extent, which the layout does not know of: each move is followed like a size change.
  const lastMounted = hasFooter && items.length > 0 && end === items.length - 1;
  const footerPlacement = useRef({ top: 0, gap: 0, row: null as HTMLElement | null, observer: null as ResizeObserver | null });
  useLayoutEffect(() => {
    const foot = footerRef.current;
    const inner = foot?.parentElement;
    const state = footerPlacement.current;
    const mounted = foot && inner && lastMounted ? inner.querySelectorAll<HTMLElement>(":scope > .mvl-item") : null;
    const row = mounted?.length ? mounted[mounted.length - 1] : null;
    state.top = layout.footerTop;
    state.gap = gap;
    const place = () => {
      if (!footerRef.current) return;
      const below = state.row ? state.row.offsetTop + state.row.offsetHeight + state.gap : 0;
      const top = `${Math.max(state.top, below)}px`;
      if (footerRef.current.style.top === top) return;
      footerRef.current.style.top = top;
      keepBottom();
    };
    if (row !== state.row) {
      state.observer?.disconnect();
      state.row = row;
      state.observer = row && typeof ResizeObserver !== "undefined" ? new ResizeObserver(place) : null;
      if (row) state.observer?.observe(row);
    }
    place();
  });
  useEffect(() => () => footerPlacement.current.observer?.disconnect(), []);

  const rows: ReactNode[] = [];
  for (let i = start; i <= end; i++) {
    const position = layout.positions[i];
    rows.push(
      <MeasuredItem
        key={position.key}
        cacheKey={position.key}
        top={position.top}
        onMeasure={onMeasure}
        onResize={onRowResize}
        throttleMeasure={!!throttledMeasureKeys?.has(position.key)}
        measureThrottleMs={measureThrottleMs}
      >
        {renderItem(items[i], i)}
      </MeasuredItem>,
    );
  }

  return (
    <div
      ref={scroller}
      className={`mvl ${className ?? ""}`}
      {...(label ? { role: "region", "aria-label": label, tabIndex: 0 } : {})}
      onScroll={onScroll}
      onWheel={onWheel}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
      onTouchMove={markUser}
      onFocus={markUser}
    >
      <div className="mvl-inner" style={{ position: "relative", height: layout.totalHeight, minHeight: "100%" }}>
        {rows}
        {hasFooter ? (
          <div ref={footerRef} className="mvl-footer" style={{ position: "absolute", left: 0, right: 0 }}>
            {footer}
          </div>
        ) : null}
      </div>
    </div>
  );
}
