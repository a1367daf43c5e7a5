// Syntax highlighting without React, so a worker can load it too.
import hljs from "highlight.js/lib/common";

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export const hasLanguage = (language: string) => !!language && !!hljs.getLanguage(language);

export function highlightCode(language: string, code: string): string {
  if (hasLanguage(language)) {
    try {
      return hljs.highlight(code, { language, ignoreIllegals: true }).value;
    } catch {
      // fall through to plain text
    }
  }
  return escapeHtml(code);
}

/**
 * Cuts highlighted markup into one balanced piece per source line: a span that runs over a
 * line break is closed at the end of the line and opened again on the next, so any run of
 * lines can be shown on its own with the colours of the whole text.
 */
export function splitHighlightedLines(html: string): string[] {
  const lines: string[] = [];
  const open: string[] = [];
  const token = /<span[^>]*>|<\/span>|\n/g;
  let line = "";
  let last = 0;
  for (let m = token.exec(html); m; m = token.exec(html)) {
    line += html.slice(last, m.index);
    last = token.lastIndex;
    if (m[0] === "\n") {
      lines.push(line + "</span>".repeat(open.length));
      line = open.join("");
    } else {
      if (m[0] === "</span>") open.pop();
      else open.push(m[0]);
      line += m[0];
    }
  }
  lines.push(line + html.slice(last));
  return lines;
}

/** The code highlighted as a whole, one markup piece per line. */
export const highlightLines = (language: string, code: string) => splitHighlightedLines(highlightCode(language, code));
