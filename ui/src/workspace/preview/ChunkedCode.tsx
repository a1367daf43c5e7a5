// Source code with line numbers, highlighted a slice at a time so a large file shows at
// once as plain text and never holds the page for long.
import { useEffect, useMemo, useState } from "react";
import { highlightCode } from "../../markdown/CodeBlock";

const LINES_PER_CHUNK = 150;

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
      <pre className="code-gutter" aria-hidden="true">
        {Array.from({ length: chunks.lineCount }, (_, i) => i + 1).join("\n")}
      </pre>
      <pre className="code-body">
        <code className={`hljs language-${language}`}>
          {chunks.out.map((chunk, i) => (
            // highlight.js escapes the code it returns; plain chunks are escaped here
            <span key={i} dangerouslySetInnerHTML={{ __html: (highlighted[i] ?? escapeHtml(chunk)) + (i < chunks.out.length - 1 ? "\n" : "") }} />
          ))}
        </code>
      </pre>
    </div>
  );
}
