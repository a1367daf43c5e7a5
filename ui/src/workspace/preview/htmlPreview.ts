// Turns an HTML file of the workspace into one self-contained document for a sandboxed
// frame: its relative stylesheets and scripts inlined, its images, media, icons and CSS
// resources as data URIs, all read through the native side (which confines every path to
// the workspace). The link router reports the user's clicks on links to the panel.
import { workspaceReadFileBase64 } from "../../bridge/commands";

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** The one message the panel takes from its preview frame: a link the user clicked. */
export const PREVIEW_LINK_MESSAGE = "vexa-html-preview-link";

/** Relative references are inlined; root-absolute, fragment and scheme ones stay. */
export function isInlinable(ref: string | null | undefined): ref is string {
  const v = (ref ?? "").trim();
  return !!v && !v.startsWith("#") && !v.startsWith("/") && !SCHEME.test(v);
}

/** A link to a workspace file: no scheme, not a fragment, not protocol-relative. */
export function isWorkspaceLink(href: string | null | undefined): href is string {
  const v = (href ?? "").trim();
  return !!v && !v.startsWith("#") && !v.startsWith("//") && !SCHEME.test(v);
}

export const dirOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
export const withoutQuery = (ref: string) => ref.split(/[?#]/, 1)[0];

export function joinPath(base: string, ref: string): string {
  const out: string[] = [];
  for (const seg of [...base.split("/"), ...ref.split("/")]) {
    if (!seg || seg === ".") continue;
    if (seg === "..") out.pop();
    else out.push(seg);
  }
  return out.join("/");
}

/** The workspace path a link leads to from the current file; empty for nothing to open. */
export function resolveWorkspaceHref(currentPath: string, href: string): string {
  const ref = withoutQuery(href.trim());
  if (!ref) return "";
  return joinPath(ref.startsWith("/") ? "" : dirOf(currentPath), ref);
}

/** Reads each path once per build; every user of a path shares the pending read. */
export function fileReader(workspaceId: string) {
  const pending = new Map<string, Promise<{ mime: string; base64: string }>>();
  const read = (path: string) => {
    let p = pending.get(path);
    if (!p) {
      p = workspaceReadFileBase64(workspaceId, path).then((r) => ({ mime: r.mime, base64: r.base64 }));
      pending.set(path, p);
    }
    return p;
  };
  return {
    text: async (path: string) => {
      const { base64 } = await read(path);
      const bin = atob(base64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new TextDecoder().decode(bytes);
    },
    dataUri: async (path: string) => {
      const { mime, base64 } = await read(path);
      return `data:${mime};base64,${base64}`;
    },
  };
}
type Reader = ReturnType<typeof fileReader>;

const IMPORT_RULE = /@import\s+(?:url\(\s*(['"]?)([^'")]*)\1\s*\)|(['"])([^'"]*)\3)[^;]*;/gi;
const URL_REF = /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi;

async function replaceAsync(text: string, re: RegExp, fn: (m: RegExpExecArray) => Promise<string | null>) {
  const parts: (string | Promise<string>)[] = [];
  let last = 0;
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const whole = m[0];
    const match = m;
    parts.push(text.slice(last, m.index));
    parts.push(fn(match).then((r) => r ?? whole).catch(() => whole));
    last = m.index + whole.length;
  }
  parts.push(text.slice(last));
  return (await Promise.all(parts)).join("");
}

export async function inlineCss(css: string, baseDir: string, depth: number, reader: Reader): Promise<string> {
  if (depth > 8) return css;
  const imported = await replaceAsync(css, IMPORT_RULE, async (m) => {
    const ref = m[2] ?? m[4] ?? "";
    if (!isInlinable(ref)) return null;
    const path = joinPath(baseDir, withoutQuery(ref.trim()));
    return inlineCss(await reader.text(path), dirOf(path), depth + 1, reader);
  });
  return replaceAsync(imported, URL_REF, async (m) => {
    const ref = m[2] ?? "";
    if (!isInlinable(ref)) return null;
    return `url("${await reader.dataUri(joinPath(baseDir, withoutQuery(ref.trim())))}")`;
  });
}

const hasWord = (value: string | null, word: string) => (value ?? "").toLowerCase().split(/\s+/).includes(word);

export async function buildHtmlPreviewDocument(workspaceId: string, path: string, text: string): Promise<string> {
  if (!text) return text;
  try {
    const doc = new DOMParser().parseFromString(text, "text/html");
    const base = dirOf(path);
    const reader = fileReader(workspaceId);
    const each = (els: Element[], fn: (el: Element) => Promise<void>) => Promise.all(els.map((el) => fn(el).catch(() => undefined)));
    const all = (sel: string) => Array.from(doc.querySelectorAll(sel));

    await each(
      all("link[href]").filter((l) => hasWord(l.getAttribute("rel"), "stylesheet")),
      async (link) => {
        const href = link.getAttribute("href");
        if (!isInlinable(href)) return;
        const file = joinPath(base, withoutQuery(href.trim()));
        const css = await inlineCss(await reader.text(file), dirOf(file), 0, reader);
        const style = doc.createElement("style");
        const media = link.getAttribute("media");
        if (media) style.setAttribute("media", media);
        style.textContent = css;
        link.replaceWith(style);
      },
    );
    await each(all("style"), async (style) => {
      if (style.textContent) style.textContent = await inlineCss(style.textContent, base, 0, reader);
    });
    await each(all("script[src]"), async (script) => {
      const src = script.getAttribute("src");
      if (!isInlinable(src)) return;
      const inline = doc.createElement("script");
      const type = script.getAttribute("type");
      if (type) inline.setAttribute("type", type);
      // Script text that closes its element would end the inlined script early.
      inline.textContent = (await reader.text(joinPath(base, withoutQuery(src.trim())))).replace(/<\/script/gi, "<\\/script");
      script.replaceWith(inline);
    });
    await each(all('img[src], source[src], video[src], audio[src], video[poster], input[type="image"][src]'), async (el) => {
      for (const attr of ["src", "poster"]) {
        const v = el.getAttribute(attr);
        if (isInlinable(v)) el.setAttribute(attr, await reader.dataUri(joinPath(base, withoutQuery(v.trim()))));
      }
    });
    await each(all("[srcset]"), async (el) => {
      const candidates = (el.getAttribute("srcset") ?? "").split(",").map((c) => c.trim()).filter(Boolean);
      const out = await Promise.all(
        candidates.map(async (c) => {
          const [url, ...rest] = c.split(/\s+/);
          if (!isInlinable(url)) return c;
          const uri = await reader.dataUri(joinPath(base, withoutQuery(url)));
          return rest.length ? `${uri} ${rest.join(" ")}` : uri;
        }),
      );
      el.setAttribute("srcset", out.join(", "));
    });
    await each(
      all("link[href]").filter((l) => {
        const rel = l.getAttribute("rel");
        return hasWord(rel, "icon") || rel === "apple-touch-icon" || rel === "mask-icon" || rel === "preload";
      }),
      async (link) => {
        const href = link.getAttribute("href");
        if (isInlinable(href)) link.setAttribute("href", await reader.dataUri(joinPath(base, withoutQuery(href.trim()))));
      },
    );
    await each(
      all("[style]").filter((el) => (el.getAttribute("style") ?? "").includes("url(")),
      async (el) => el.setAttribute("style", await inlineCss(el.getAttribute("style") ?? "", base, 0, reader)),
    );
    const doctype = doc.doctype ? `<!DOCTYPE ${doc.doctype.name}>` : "<!DOCTYPE html>";
    return `${doctype}\n${doc.documentElement.outerHTML}`;
  } catch {
    return text;
  }
}

// The link router runs first in the frame's document, before any of the page's own scripts,
// and keeps its own references to everything it calls, so what the page's scripts later
// replace (prototypes, `parent`, `Reflect`) cannot reach it. It reports only clicks the user
// really made (`isTrusted`: a script's `click()` or `dispatchEvent` is never one), with a key
// the page's scripts never see: its element is gone before they run. The panel classifies
// the link itself and ignores every other message of the frame.
const ROUTER_BODY = `var apply=Reflect.apply,parentWindow=window.parent,post=parentWindow.postMessage;
var listen=EventTarget.prototype.addEventListener,prevent=Event.prototype.preventDefault;
var targetOf=Object.getOwnPropertyDescriptor(Event.prototype,"target").get;
var closest=Element.prototype.closest,hasAttr=Element.prototype.hasAttribute,getAttr=Element.prototype.getAttribute;
var trim=String.prototype.trim,lower=String.prototype.toLowerCase,exec=RegExp.prototype.exec;
var scheme=/^([a-z][a-z0-9+.-]*:)/i;
var own=document.currentScript;if(own)own.remove();
function route(e){
  var a;
  try{a=apply(closest,apply(targetOf,e,[]),["a"]);}catch(_){return;}
  if(!a||!apply(hasAttr,a,["href"]))return;
  var raw=apply(trim,apply(getAttr,a,["href"])||"",[]);
  if(!raw||raw[0]==="#")return;
  var m=apply(exec,scheme,[raw]);
  if(m){var s=apply(lower,m[1],[]);
    if(s!=="http:"&&s!=="https:"&&s!=="mailto:"&&s!=="ftp:"&&s!=="tel:")return;}
  apply(prevent,e,[]);
  if(e.isTrusted!==true)return;
  try{apply(post,parentWindow,[{type:"${PREVIEW_LINK_MESSAGE}",key:key,href:raw},"*"]);}catch(_){}
}
apply(listen,document,["click",route,true]);
apply(listen,document,["auxclick",route,true]);`;

/** The router's script element for a document shown under `key`. */
export function previewLinkRouter(key: string): string {
  return `<script>(function(){var key=${JSON.stringify(key)};\n${ROUTER_BODY}\n})();</script>`;
}

/** A fresh key for one document in the frame. */
export function newPreviewKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const LEADING_DOCTYPE = /^\uFEFF?\s*<!doctype[^>]*>/i;

/** The document with the router as its first element (after the doctype, which keeps its mode). */
export function withLinkRouter(doc: string, key: string): string {
  const head = LEADING_DOCTYPE.exec(doc)?.[0] ?? "";
  return head + previewLinkRouter(key) + doc.slice(head.length);
}

export type PreviewLinkAction = { kind: "external"; url: string } | { kind: "internal"; href: string };

/**
 * What a message of the preview frame asks for: only a link report carrying the key of the
 * document shown counts. Links to web addresses ("//" first, or an http, https, mailto, ftp
 * or tel scheme) open outside; links without a scheme are workspace files; the rest nothing.
 */
export function previewLinkAction(data: unknown, key: string | null | undefined, base: string): PreviewLinkAction | null {
  if (!key || !data || typeof data !== "object") return null;
  const m = data as { type?: unknown; key?: unknown; href?: unknown };
  if (m.type !== PREVIEW_LINK_MESSAGE || m.key !== key || typeof m.href !== "string") return null;
  const raw = m.href.trim();
  if (!raw || raw.startsWith("#")) return null;
  if (raw.startsWith("//") || SCHEME.test(raw)) {
    let url: string;
    try {
      url = new URL(raw, base).href;
    } catch {
      return null;
    }
    return isExternalUrlAllowed(url) ? { kind: "external", url } : null;
  }
  return isWorkspaceLink(raw) ? { kind: "internal", href: raw } : null;
}

/** The schemes the panel hands to the system opener from a preview frame. */
export function isExternalUrlAllowed(url: string): boolean {
  try {
    const scheme = new URL(url).protocol.toLowerCase();
    return scheme === "http:" || scheme === "https:" || scheme === "mailto:" || scheme === "tel:" || scheme === "ftp:";
  } catch {
    return false;
  }
}
