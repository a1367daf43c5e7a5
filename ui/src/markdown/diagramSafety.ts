// Diagrams are written by the model, so their text may try to restyle the page or draw
// over it. Configuration in the text (init directives, front matter) is dropped before
// rendering; the rendered SVG is sanitised and its style sheet keeps only rules that
// select inside the diagram's own element. The box around it clips the rest (app.css).
import DOMPurify from "dompurify";

/** Configuration keys a diagram's text may never set (the renderer drops them from directives). */
export const SECURE_DIAGRAM_KEYS = [
  "secure",
  "securityLevel",
  "startOnLoad",
  "maxTextSize",
  "maxEdges",
  "suppressErrorRendering",
  "theme",
  "themeCSS",
  "themeVariables",
  "darkMode",
  "fontFamily",
  "altFontFamily",
  "htmlLabels",
  "dompurifyConfig",
];

const FRONT_MATTER = /^\s*---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/;
const TITLE_LINE = /^title:[ \t]*(\S[^\r\n]*)$/m;

/**
 * The diagram text without its configuration: every "%%{ … }%%" directive (one left open
 * runs to the end, as the renderer reads it) and the front matter, of which only a plain
 * one-line title is kept.
 */
export function stripDiagramConfig(code: string): string {
  let text = code;
  const front = FRONT_MATTER.exec(text);
  if (front) {
    const title = TITLE_LINE.exec(front[1]);
    text = (title ? `---\ntitle: ${title[1].trim()}\n---\n` : "") + text.slice(front[0].length);
  }
  let out = "";
  for (let at = 0; ; ) {
    const open = text.indexOf("%%{", at);
    if (open < 0) return out + text.slice(at);
    out += text.slice(at, open);
    const close = text.indexOf("}%%", open + 3);
    if (close < 0) return out;
    at = close + 3;
  }
}

// Splits a selector list at its top-level commas.
function selectorList(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quote = "";
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\\") {
      i++;
    } else if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === "(" || c === "[") {
      depth++;
    } else if (c === ")" || c === "]") {
      depth--;
    } else if (c === "," && depth === 0) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out.map((s) => s.trim());
}

/**
 * Whether a selector matches only the element with the id or elements inside it: it starts
 * with "#id" as its whole first compound's id, and what follows that compound is nothing, a
 * descendant or a child combinator (a sibling one would leave it).
 */
export function selectsInside(selector: string, id: string): boolean {
  const head = `#${id}`;
  if (!selector.startsWith(head)) return false;
  let i = head.length;
  if (i < selector.length && /[\w\-\\\u0080-\uFFFF]/.test(selector[i])) return false;
  let depth = 0;
  let quote = "";
  for (; i < selector.length; i++) {
    const c = selector[i];
    if (c === "\\") i++;
    else if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") quote = c;
    else if (c === "(" || c === "[") depth++;
    else if (c === ")" || c === "]") depth--;
    else if (depth === 0 && /[\s>+~]/.test(c)) break;
  }
  const rest = selector.slice(i).trimStart();
  return !rest.startsWith("+") && !rest.startsWith("~");
}

type RuleLike = { type?: number; selectorText?: string; style?: { cssText: string }; cssRules?: ArrayLike<unknown> };

function parseSheet(css: string): ArrayLike<RuleLike> | null {
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    return sheet.cssRules as unknown as ArrayLike<RuleLike>;
  } catch {
    // no constructable sheets here: parse in a document of its own
  }
  try {
    const doc = document.implementation.createHTMLDocument("");
    const style = doc.createElement("style");
    style.textContent = css;
    doc.head.appendChild(style);
    return (style.sheet?.cssRules as unknown as ArrayLike<RuleLike>) ?? null;
  } catch {
    return null;
  }
}

/**
 * The style rules of a diagram's sheet whose selectors all stay inside the element with the
 * id, each rebuilt from its selector and declarations (nested rules dropped). At-rules go:
 * imports, fonts, keyframes, layers and properties are global to the page.
 */
export function scopeDiagramCss(css: string, id: string): string {
  const rules = parseSheet(css);
  if (!rules) return "";
  const kept: string[] = [];
  for (let i = 0; i < rules.length; i++) {
    const rule = rules[i];
    if (rule.type !== 1 || typeof rule.selectorText !== "string" || !rule.style) continue;
    const selectors = selectorList(rule.selectorText);
    if (!selectors.length || !selectors.every((s) => selectsInside(s, id))) continue;
    kept.push(`${selectors.join(", ")} { ${rule.style.cssText} }`);
  }
  return kept.join("\n");
}

/** The rendered SVG, sanitised, with every style element scoped to the diagram's id. */
export function sanitizeDiagramSvg(svg: string, id: string): string {
  const fragment = DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true, html: true },
    ADD_TAGS: ["foreignObject"],
    RETURN_DOM_FRAGMENT: true,
  });
  if (!fragment) return "";
  for (const style of Array.from(fragment.querySelectorAll("style"))) {
    const scoped = scopeDiagramCss(style.textContent ?? "", id);
    if (scoped) style.textContent = scoped;
    else style.remove();
  }
  // Only the diagram's own root element stays; anything beside it is dropped.
  const root = Array.from(fragment.children).find((el) => el.localName === "svg" && el.id === id);
  if (!root) return "";
  const holder = document.createElement("div");
  holder.appendChild(root);
  return holder.innerHTML;
}
