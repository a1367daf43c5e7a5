// Pure rules for streamed Markdown: block split, tail repair and the paced reveal arithmetic.

export interface SplitResult {
  blocks: string[];
  tail: string;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

/** Where each completed block of the text lies, and where its tail starts (rules below). */
export interface BlockSpans {
  blocks: { start: number; end: number }[];
  tailStart: number;
}

export function markdownBlockSpans(text: string): BlockSpans {
  const blocks: { start: number; end: number }[] = [];
  let open: { char: string; length: number } | null = null;
  let cut = 0;
  let lineStart = 0;
  while (true) {
    const newline = text.indexOf("\n", lineStart);
    if (newline < 0) break;
    const line = text.slice(lineStart, newline);
    const fence = FENCE.exec(line);
    if (fence) {
      const marker = fence[1];
      if (!open) {
        open = { char: marker[0], length: marker.length };
      } else if (marker[0] === open.char && marker.length >= open.length && fence[2].trim() === "") {
        open = null;
      }
    } else if (!open && line.trim() === "") {
      if (text.slice(cut, newline + 1).trim() !== "") blocks.push({ start: cut, end: newline + 1 });
      cut = newline + 1;
    }
    lineStart = newline + 1;
  }
  return { blocks, tailStart: cut };
}

export function splitMarkdownBlocks(text: string): SplitResult {
  if (!text) return { blocks: [], tail: "" };
  const { blocks, tailStart } = markdownBlockSpans(text);
  return { blocks: blocks.map(({ start, end }) => text.slice(start, end)), tail: text.slice(tailStart) };
}

// What ties blocks a blank line apart in a finished text: a definition (a link or a
// footnote may refer to it from any block) or a raw HTML block (shown as text, which runs
// on into the next such block, and over blank lines for some kinds).
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
const HTML_BLOCK = /^ {0,3}<[A-Za-z!?/]/m;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/m;
const INDENTED = /^[ \t]/;
const INDENTED_CODE = /^(?: {4}|\t)/m;

/**
 * The finished text cut where its parts render alone exactly as they do in the whole: the
 * blocks of `splitMarkdownBlocks` and its tail, a block joined to the one before when it
 * may go on with it: an indented first line (an item's further paragraph, indented code),
 * another item of a list that block holds, anything after a block that holds a line
 * indented as code. Each part is given with the index of its first block. None when the
 * text has what ties its blocks together: then only the whole renders it right.
 */
export function finishedMarkdownParts(text: string): { index: number; text: string }[] | null {
  if (DEFINITION.test(text) || HTML_BLOCK.test(text)) return null;
  const { blocks, tail } = splitMarkdownBlocks(text);
  if (tail.trim()) blocks.push(tail);
  const parts: { index: number; text: string; start: number; end: number }[] = [];
  let at = 0;
  blocks.forEach((block, index) => {
    const start = text.indexOf(block, at);
    at = start + block.length;
    const first = block.split("\n").find((line) => line.trim() !== "") ?? "";
    const last = parts.at(-1);
    if (last && (INDENTED.test(first) || INDENTED_CODE.test(last.text) || (LIST_ITEM.test(first) && LIST_ITEM.test(last.text)))) {
      last.end = at;
      last.text = text.slice(last.start, last.end);
    } else {
      parts.push({ index, text: block, start, end: at });
    }
  });
  return parts.map(({ index, text }) => ({ index, text }));
}

function countOccurrences(text: string, needle: string): number {
  let count = 0;
  let at = text.indexOf(needle);
  while (at >= 0) {
    count += 1;
    at = text.indexOf(needle, at + needle.length);
  }
  return count;
}

export function repairMarkdownTail(text: string): string {
  if (countOccurrences(text, "```") % 2 === 1) {
    return `${text.replace(/\s+$/, "")}\n\`\`\``;
  }
  let result = text;
  const outsideFences = result.replace(/```[\s\S]*?```/g, "");
  const singles = countOccurrences(outsideFences, "`");
  if (singles % 2 === 1) {
    const last = result.lastIndexOf("`");
    const after = result.slice(last + 1);
    if (!after.includes("`") && !after.includes("\n")) {
      result = result.slice(0, last) + after;
    }
  }
  const lastOpen = result.lastIndexOf("[");
  const lastClose = result.lastIndexOf("]");
  if (lastOpen >= 0 && lastOpen > lastClose) {
    result = result.slice(0, lastOpen);
  }
  return result;
}

export interface RevealPace {
  intervalMs: number;
  minStep: number;
}

export function revealPace(frameRate: number): RevealPace {
  return { intervalMs: 1000 / frameRate, minStep: Math.max(2, Math.ceil(240 / frameRate)) };
}

/** Characters to reveal in one step while the text streams. */
export function revealStep(remaining: number, minStep: number): number {
  if (remaining <= 0) return 0;
  return Math.min(remaining, Math.max(minStep, Math.ceil(remaining * 0.18)));
}

/**
 * How far a reveal goes in one step once its stream has ended: to the end of a block, as
 * many blocks as fit in `budget` characters and at least one, so no step leaves half a
 * block to be parsed again by the next; the text's end is its last block's. `ends`: where
 * the text's completed blocks end, in order.
 */
export function finishedRevealEnd(ends: readonly number[], length: number, shown: number, budget: number): number {
  let low = 0;
  let high = ends.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (ends[mid] <= shown) low = mid + 1;
    else high = mid;
  }
  if (low === ends.length) return length;
  const limit = shown + budget;
  let end = ends[low];
  for (let i = low + 1; i < ends.length && ends[i] <= limit; i++) end = ends[i];
  return end === ends[ends.length - 1] && length <= limit ? length : end;
}

export function isLinuxPage(): boolean {
  if (typeof document !== "undefined") {
    const platform = document.documentElement.getAttribute("data-platform");
    if (platform) return platform === "linux";
  }
  return typeof navigator !== "undefined" && /linux/i.test(navigator.userAgent);
}

/** The fence for a code block around arbitrary text: longer than any backtick run inside it. */
export function fenceFor(content: string): string {
  let longest = 0;
  for (const run of content.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  return "`".repeat(Math.max(3, longest + 1));
}

export function fencedBlock(language: string, content: string): string {
  const fence = fenceFor(content);
  return `${fence}${language}\n${content}\n${fence}`;
}
