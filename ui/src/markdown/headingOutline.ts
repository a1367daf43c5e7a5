// The outline a Markdown text's headings give a screen reader: below the page's own heading
// and never skipping a level, whatever level the text starts at (a reply that opens with
// "###" reads as the level under the page's title). The headings keep their tags, so they
// look as written; the level they read as is their `aria-level`.
import { useLayoutEffect, type RefObject } from "react";

/** Each heading one level below the nearest shallower heading before it; the first at `base`. */
export function outlineLevels(levels: readonly number[], base = 2): number[] {
  const open: { level: number; shown: number }[] = [];
  return levels.map((level) => {
    while (open.length && open[open.length - 1].level >= level) open.pop();
    const shown = Math.min(6, open.length ? open[open.length - 1].shown + 1 : base);
    open.push({ level, shown });
    return shown;
  });
}

const HEADING = /^H[1-6]$/;
// Where Markdown puts headings below its top level: quotes, list items, the footnotes.
const HOLDS_HEADINGS = new Set(["BLOCKQUOTE", "UL", "OL", "SECTION"]);

/** The headings of the text in order, found without walking its code, tables and diagrams. */
function headingsOf(root: HTMLElement): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (const child of root.children) {
    if (HEADING.test(child.tagName)) out.push(child as HTMLElement);
    else if (HOLDS_HEADINGS.has(child.tagName)) out.push(...child.querySelectorAll<HTMLElement>("h1, h2, h3, h4, h5, h6"));
  }
  return out;
}

export function applyHeadingOutline(root: HTMLElement | null): void {
  const headings = root ? headingsOf(root) : [];
  if (!headings.length) return;
  const levels = outlineLevels(headings.map((h) => Number(h.tagName[1])));
  headings.forEach((heading, i) => {
    const shown = String(levels[i]);
    if (shown === heading.tagName[1]) heading.removeAttribute("aria-level");
    else if (heading.getAttribute("aria-level") !== shown) heading.setAttribute("aria-level", shown);
  });
}

/** After every render of the Markdown under `root`: its blocks render apart, the outline spans them. */
export function useHeadingOutline(root: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => applyHeadingOutline(root.current));
}
