// Source code with line numbers. A large file shows at once as plain text in slices that
// skip layout and paint while off screen; the highlighting is worked out off the page's
// thread (a worker highlights the whole file, so comments and strings over many lines keep
// their colours) and laid into the slices a few at a time, the ones in view first, so no
// task holds the page for long.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { escapeHtml, hasLanguage, highlightLines } from "../../markdown/highlight";

const LINES_PER_CHUNK = 25;
const LINE_HEIGHT_PX = 18;
// What one task may do before it yields: time spent, and markup handed to the page to parse.
const SLICE_MS = 6;
const SLICE_MARKUP = 16_000;

// Highlighter names of the preview's language ids.
const HLJS: Record<string, string> = { markup: "xml", docker: "dockerfile", jsx: "javascript", tsx: "typescript" };

interface Chunk {
  first: number; // line number of its first line
  count: number;
  text: string;
  widthCh: number; // its longest line, for the width it holds while never shown
}

function chunksOf(code: string): Chunk[] {
  const lines = code.split("\n");
  const chunks: Chunk[] = [];
  for (let i = 0; i < lines.length; i += LINES_PER_CHUNK) {
    const part = lines.slice(i, i + LINES_PER_CHUNK);
    const widthCh = part.reduce((w, l) => Math.max(w, l.length + 7 * (l.split("\t").length - 1)), 0);
    chunks.push({ first: i + 1, count: part.length, text: part.join("\n"), widthCh });
  }
  return chunks;
}

export function ChunkedCode({ language, code }: { language: string; code: string }) {
  const chunks = useMemo(() => chunksOf(code), [code]);
  const [highlighted, setHighlighted] = useState<(string | undefined)[]>([]);
  const view = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setHighlighted([]);
    const lang = HLJS[language] ?? language;
    if (!hasLanguage(lang)) return;
    // One slice of work per frame, so the page draws between them.
    let pending: (() => void) | null = null;
    const later = (fn: () => void) => {
      if (typeof requestAnimationFrame === "function") {
        const id = requestAnimationFrame(fn);
        pending = () => cancelAnimationFrame(id);
      } else {
        const id = setTimeout(fn, 0);
        pending = () => clearTimeout(id);
      }
    };
    let worker: Worker | null = null;
    let observer: IntersectionObserver | null = null;

    // Slices are laid in as they come near the view (all of them where that cannot be
    // watched), so the page parses the markup of what is seen, not of the whole file.
    const fill = (markupOf: (chunk: Chunk) => string) => {
      const done: (string | undefined)[] = [];
      const near = new Set<number>();
      const step = () => {
        pending = null;
        const started = performance.now();
        let markup = 0;
        for (const i of near) {
          if (markup >= SLICE_MARKUP || performance.now() - started >= SLICE_MS) break;
          near.delete(i);
          if (done[i] !== undefined) continue;
          done[i] = markupOf(chunks[i]);
          markup += done[i]!.length;
        }
        if (markup > 0) setHighlighted(done.slice());
        if (near.size > 0) later(step);
      };
      const want = (indexes: number[]) => {
        for (const i of indexes) if (done[i] === undefined) near.add(i);
        if (near.size > 0 && !pending) later(step);
      };
      const el = view.current;
      if (!el || typeof IntersectionObserver === "undefined") return want(chunks.map((_, i) => i));
      let root: HTMLElement | null = el.parentElement;
      while (root && !/(auto|scroll)/.test(getComputedStyle(root).overflowY)) root = root.parentElement;
      observer = new IntersectionObserver(
        (entries) => want(entries.filter((e) => e.isIntersecting).map((e) => Number((e.target as HTMLElement).dataset.index))),
        { root, rootMargin: "100% 0px" },
      );
      for (const child of el.children) observer.observe(child);
    };
    // Without a worker each slice is highlighted on its own, here, one task at a time.
    const alone = () => fill((c) => highlightLines(lang, c.text).join("\n"));

    if (typeof Worker === "undefined") alone();
    else {
      try {
        worker = new Worker(new URL("./highlight.worker.ts", import.meta.url), { type: "module" });
        // The answer is one markup text per slice: few, large strings cross to the page
        // more cheaply than one per line.
        worker.onmessage = (e: MessageEvent<string[]>) => {
          const slices = e.data;
          worker?.terminate();
          worker = null;
          if (!Array.isArray(slices) || slices.length !== chunks.length) alone();
          else fill((c) => slices[(c.first - 1) / LINES_PER_CHUNK]);
        };
        worker.onerror = () => {
          worker?.terminate();
          worker = null;
          alone();
        };
        worker.postMessage({ language: lang, code, linesPerSlice: LINES_PER_CHUNK });
      } catch {
        worker = null;
        alone();
      }
    }
    return () => {
      pending?.();
      worker?.terminate();
      observer?.disconnect();
    };
  }, [chunks, language, code]);

  // The gutter is at least 6ch wide (styles), with its padding and the body's.
  const gutterCh = Math.max(6, String(chunks.length * LINES_PER_CHUNK).length);
  return (
    <div ref={view} className="code-block code-view" data-language={language}>
      {chunks.map((chunk, i) => (
        <CodeChunk key={i} index={i} chunk={chunk} gutterCh={gutterCh} html={highlighted[i]} language={language} />
      ))}
    </div>
  );
}

// One slice of lines with its own gutter; off screen it skips layout and paint, holding the
// size its lines will take.
const CodeChunk = memo(function CodeChunk({ index, chunk, gutterCh, html, language }: { index: number; chunk: Chunk; gutterCh: number; html?: string; language: string }) {
  const { first, count, text, widthCh } = chunk;
  return (
    <div
      className="code-chunk"
      data-index={index}
      style={{ containIntrinsicSize: `auto calc(${widthCh + gutterCh}ch + 40px) auto ${count * LINE_HEIGHT_PX}px` }}
    >
      <pre className="code-gutter" aria-hidden="true">
        {Array.from({ length: count }, (_, i) => first + i).join("\n")}
      </pre>
      <pre className="code-body">
        {/* highlight.js escapes the code it returns; plain slices are escaped here */}
        <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html ?? escapeHtml(text) }} />
      </pre>
    </div>
  );
});
