import { useCallback, useLayoutEffect, useState } from "react";

export interface SideScrollProps {
  ref: (el: HTMLElement | null) => void;
  tabIndex?: number;
  role?: "group";
  "aria-label"?: string;
}

/**
 * A box that scrolls sideways (wide code, a table, a diagram) takes the keyboard's focus,
 * named by `label`, so its hidden part can be reached with the arrow keys; one that fits
 * stays out of the tab order. The box and what it holds are watched, so a block that grows
 * while it streams or a window that narrows is measured again; `content` names what the box
 * holds when it is replaced whole (a diagram drawn again).
 */
export function useSideScroll(label: string, content?: unknown): SideScrollProps {
  const [el, setEl] = useState<HTMLElement | null>(null);
  const [scrolls, setScrolls] = useState(false);
  const ref = useCallback((node: HTMLElement | null) => setEl(node), []);
  useLayoutEffect(() => {
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => setScrolls(el.scrollWidth - el.clientWidth > 1);
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    for (const child of el.children) observer.observe(child);
    return () => observer.disconnect();
  }, [el, content]);
  return scrolls ? { ref, tabIndex: 0, role: "group", "aria-label": label } : { ref };
}
