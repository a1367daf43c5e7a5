import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

let scrollLocks = 0;
let overflowBeforeLocks = "";

/** Locks the page's scrolling while at least one modal is open. */
export function useBodyScrollLock(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    // Only the first lock saves the page's own value: modals that close together release
    // their locks in any order, and the last one must not put back another lock's "hidden".
    if (scrollLocks === 0) overflowBeforeLocks = document.body.style.overflow;
    scrollLocks += 1;
    document.body.style.overflow = "hidden";
    return () => {
      scrollLocks -= 1;
      if (scrollLocks === 0) document.body.style.overflow = overflowBeforeLocks;
    };
  }, [active]);
}

// ---- focus and keys of open modal layers

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "iframe",
  "[contenteditable='true']",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

interface OpenLayer {
  order: number;
  layer: number;
  box: () => HTMLElement | null;
  /** undefined: Escape goes on to the layer below; a function answers it (a no-op swallows it). */
  escape: () => (() => void) | undefined;
}

const open: OpenLayer[] = [];
let opened = 0;

/** The layer that owns the keyboard: the highest layer number, the latest opened among equals. */
function topmost(): OpenLayer | undefined {
  let best: OpenLayer | undefined;
  for (const entry of open) if (!best || entry.layer > best.layer || (entry.layer === best.layer && entry.order > best.order)) best = entry;
  return best;
}

function candidates(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[hidden], [inert]"));
}

// Focus is what decides: an element that is not rendered (display none) refuses it.
function focusFirstOf(list: HTMLElement[]): boolean {
  for (const el of list) {
    el.focus();
    if (document.activeElement === el) return true;
  }
  return false;
}

/** Moves the focus to the next (or previous) control of the box, wrapping at its ends. */
export function cycleFocus(box: HTMLElement, backwards: boolean): void {
  const list = candidates(box);
  if (!list.length) {
    box.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  const n = list.length;
  const order: HTMLElement[] = [];
  for (let step = 1; step <= n; step++) {
    const index = at < 0 ? (backwards ? n - step : step - 1) : (at + (backwards ? -step : step) + n * 2) % n;
    order.push(list[index]);
  }
  if (!focusFirstOf(order)) box.focus();
}

// Tab is caught before any control sees it: a control that stops the key's propagation
// must not let the focus leave the layer.
function onTabKey(e: KeyboardEvent): void {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  const box = topmost()?.box();
  if (!box) return;
  e.preventDefault();
  cycleFocus(box, e.shiftKey);
}

/**
 * In the application's window nothing lies outside the page: Tab past the last control
 * comes back to the first (Shift+Tab the other way) instead of resting on the page itself.
 * A browser tab keeps its own stop at the ends, its address bar. Keys a control took (the
 * terminal's Tab) and open dialogs, which keep Tab inside, are left alone.
 */
export function wrapPageFocus(e: KeyboardEvent): void {
  if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || topmost()) return;
  const list = candidates(document.body);
  const shown = list.filter((el) => el.getClientRects().length > 0);
  const at = document.activeElement;
  const end = e.shiftKey ? shown[0] : shown[shown.length - 1];
  if (at && at !== document.body && at !== end) return;
  if (focusFirstOf(e.shiftKey ? [...shown].reverse() : shown)) e.preventDefault();
}

// Escape comes last, so a control that answers it itself (and says so) keeps it.
function onEscapeKey(e: KeyboardEvent): void {
  if (e.key === "Escape" && !e.defaultPrevented) {
    const layers = [...open].sort((a, b) => b.layer - a.layer || b.order - a.order);
    for (const entry of layers) {
      const answer = entry.escape();
      if (answer === undefined) continue;
      e.preventDefault();
      answer();
      return;
    }
  }
}

export interface ModalFocusOptions {
  layer: number;
  /** Closes the layer on Escape; leave it out to let Escape reach the layer below. */
  onEscape?: () => void;
  /** The control that takes the focus when the layer opens (else its first control). */
  initialFocus?: RefObject<HTMLElement | null>;
}

// What had the focus when a layer opened, with the elements around it, nearest first.
function focusOrigin(): { opener: HTMLElement | null; around: HTMLElement[] } {
  if (typeof document === "undefined") return { opener: null, around: [] };
  const opener = document.activeElement as HTMLElement | null;
  const around: HTMLElement[] = [];
  for (let el = opener?.parentElement ?? null; el && el !== document.body; el = el.parentElement) around.push(el);
  return { opener, around };
}

/**
 * Makes `box` a modal layer for the keyboard: it takes the focus when it opens, keeps
 * Tab inside while it is the topmost layer, answers Escape, and gives the focus back to
 * what had it when the layer opened. When that is gone (what the layer did replaced it, as
 * a provider set up replaces the chip that asked for one), the focus goes to the first
 * control of the nearest part of the page around it that is still there.
 */
export function useModalFocus(box: RefObject<HTMLElement | null>, { layer, onEscape, initialFocus }: ModalFocusOptions): void {
  // Read while rendering: a child's autofocus may move the focus before any effect runs.
  const [{ opener, around }] = useState(focusOrigin);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const entry: OpenLayer = { order: ++opened, layer, box: () => box.current, escape: () => escape.current };
    if (!open.length) {
      document.addEventListener("keydown", onTabKey, true);
      document.addEventListener("keydown", onEscapeKey);
    }
    open.push(entry);
    const el = box.current;
    // Layers opened together (a pane's dialog with its settings): the topmost takes the focus.
    if (el && topmost() === entry && !el.contains(document.activeElement)) {
      const wanted = initialFocus?.current;
      if (!(wanted && focusFirstOf([wanted])) && !focusFirstOf(candidates(el))) el.focus();
    }
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (!open.length) {
        document.removeEventListener("keydown", onTabKey, true);
        document.removeEventListener("keydown", onEscapeKey);
      }
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || !!el?.contains(now);
      if (!lost) return;
      const below = topmost()?.box();
      const within = (el: HTMLElement) => el.isConnected && (!below || below.contains(el));
      if (opener && within(opener) && focusFirstOf([opener])) return;
      if (around.some((el) => within(el) && focusFirstOf(candidates(el)))) return;
      if (below && !focusFirstOf(candidates(below))) below.focus();
    };
    // The layer registers once; its Escape handler is read when the key comes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** A layer drawn into the document body; a click on the backdrop itself closes it. */
export function ModalLayer({
  layer,
  onBackdrop,
  onEscape,
  initialFocus,
  className,
  children,
  label,
  role = "dialog",
}: {
  layer: number;
  onBackdrop?: () => void;
  onEscape?: () => void;
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  children: ReactNode;
  label?: string;
  role?: string;
}) {
  useBodyScrollLock(true);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, { layer, onEscape, initialFocus });
  return createPortal(
    <div
      className={`modal-backdrop ${className ?? ""}`}
      style={{ zIndex: layer }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) (e.currentTarget as HTMLElement).dataset.pressed = "1";
      }}
      onClick={(e) => {
        const started = (e.currentTarget as HTMLElement).dataset.pressed === "1";
        (e.currentTarget as HTMLElement).dataset.pressed = "";
        if (e.target === e.currentTarget && started) onBackdrop?.();
      }}
    >
      <div ref={box} className="modal-box" role={role} aria-modal="true" aria-label={label} tabIndex={-1}>
        {children}
      </div>
    </div>,
    document.body,
  );
}

export const LAYER_SETTINGS = 10000;
export const LAYER_SUBDIALOG = 10001;
export const LAYER_DROPDOWN = 10002;
export const LAYER_CONFIRM = 10010;
// Above the confirmation overlays: the image lightbox opens from the transcript only.
export const LAYER_LIGHTBOX = 10020;
