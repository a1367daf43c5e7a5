// Source code with line numbers, highlighted a slice at a time so a large file shows at
// once as plain text and never holds the page for long.
import { memo, useEffect, useMemo, useState } from "react";
import { highlightCode } from "../../markdown/CodeBlock";

const LINES_PER_CHUNK = 150;
const LINE_HEIGHT_PX = 18;

// Highlighter names of the preview's language ids.
const HLJS: Record<string, string> = { markup: "xml", docker: "dockerfile", jsx: "javascript", tsx: "typescript", protobuf: "protobuf" };

const escapeHtml = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

export function ChunkedCode({ language, code }: { language: string; code: string }) {
  const chunks = useMemo(() => {
    const lines = code.split("\n");
    const out: string[] = [];
    for (let i = 0; i < lines.length; i += LINES_PER_CHUNK) out.push(lines.slice(i, i + LINES_PER_CHUNK).join("\n"));
    return { out, lineCount: lines.length };
  }, [code]);
  const [highlighted, setHighlighted] = useState<string[]>([]);
  useEffect(() => {
    setHighlighted([]);
    const lang = HLJS[language] ?? language;
    if (lang === "text") return;
    let index = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const done: string[] = [];
    const step = () => {
      const started = performance.now();
      while (index < chunks.out.length && performance.now() - started < 12) done[index] = highlightCode(lang, chunks.out[index++]);
      setHighlighted([...done]);
      if (index < chunks.out.length) timer = setTimeout(step, 0);
    };
    timer = setTimeout(step, 0);
    return () => {
      if (timer) clearTimeout(timer);
    };
  }, [chunks, language]);
  return (
    <div className="code-block code-view" data-language={language}>
      {chunks.out.map((chunk, i) => (
        <CodeChunk key={i} first={i * LINES_PER_CHUNK + 1} text={chunk} html={highlighted[i]} language={language} />
      ))}
    </div>
  );
}

// One slice of lines with its own gutter; off-screen slices skip layout and paint.
const CodeChunk = memo(function CodeChunk({ first, text, html, language }: { first: number; text: string; html?: string; language: string }) {
  const count = text.split("\n").length;
  return (
    <div className="code-chunk" style={{ containIntrinsicSize: `auto ${count * LINE_HEIGHT_PX}px` }}>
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
