import { memo, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactElement, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { remarkAutolinkTails } from "./autolinks";
import { CodeBlock } from "./CodeBlock";
import { DiagramsWait, MermaidDiagram } from "./MermaidDiagram";
import { openExternalUrl } from "../shared/openExternalUrl";
import { useHeadingOutline } from "./headingOutline";
import { finishedMarkdownParts, repairMarkdownTail, splitMarkdownBlocks } from "./streaming";
import { useStreamingReveal } from "./useStreamingReveal";
import { useSideScroll } from "./useSideScroll";

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML in Markdown is shown as the literal text it is.
function remarkHtmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

const remarkPlugins = [remarkGfm, remarkAutolinkTails, remarkHtmlAsText];

interface HastElement {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastElement[];
}

const classesOf = (node: HastElement) => {
  const names = node.properties?.className;
  return Array.isArray(names) ? names : [];
};
// What an item says, without the lists nested in it.
const itemText = (node: HastElement): string =>
  node.type === "text" ? (node.value ?? "") : node.tagName === "ul" || node.tagName === "ol" ? "" : (node.children ?? []).map(itemText).join("");

// A task's checkbox is named by its item's text, which stands beside it rather than in a label.
function rehypeTaskLabels() {
  const walk = (node: HastElement) => {
    if (node.tagName === "li" && classesOf(node).includes("task-list-item")) {
      const box = (node.children ?? []).flatMap((c) => (c.tagName === "p" ? (c.children ?? []) : [c])).find((c) => c.tagName === "input");
      if (box) box.properties = { ...box.properties, ariaLabel: itemText(node).replace(/\s+/g, " ").trim() || "Task" };
    }
    node.children?.forEach(walk);
  };
  return (tree: HastElement) => walk(tree);
}

const rehypePlugins = [rehypeTaskLabels];

/** Links leave the application through the opener; the main view never navigates. */
export type LinkHandler = (href: string, event: MouseEvent<HTMLAnchorElement>) => boolean | void;

/**
 * Where an image of the text comes from: a data URI read for its source, or null to keep
 * the source as written. A Markdown file in the workspace reads its relative images so.
 */
export type ImageSource = (src: string) => Promise<string> | null;

function SourcedImage({ src, alt, source, ...rest }: { src: string; alt?: string; source: ImageSource; title?: string }) {
  const [state, setState] = useState<{ src: string; uri: string | null; failed: boolean }>({ src, uri: null, failed: false });
  useEffect(() => {
    const pending = source(src);
    if (!pending) {
      setState({ src, uri: src, failed: false });
      return;
    }
    let live = true;
    setState({ src, uri: null, failed: false });
    pending.then(
      (uri) => live && setState({ src, uri, failed: false }),
      () => live && setState({ src, uri: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [src, source]);
  if (state.failed) return <span className="md-image-missing">{alt ? `Image unavailable: ${alt}` : "Image unavailable"}</span>;
  if (!state.uri) return <span className="md-image-loading" aria-busy="true" />;
  return <img {...rest} src={state.uri} alt={alt ?? ""} />;
}

function languageOf(className: string | undefined): string | null {
  const match = /(?:^|\s)language-(\w+)/.exec(className ?? "");
  return match ? match[1] : null;
}

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  return children === null || children === undefined ? "" : String(children);
}

interface HastNode {
  type?: string;
  value?: string;
  children?: HastNode[];
}

const hastText = (node: HastNode | undefined): string =>
  node ? (node.value ?? "") + (node.children ?? []).map(hastText).join("") : "";

// Table cells of a few words (names, figures, dates, ids) never wrap, so a narrow window
// scrolls the table instead of breaking "eu-central-1" at its hyphens; longer text wraps
// between words.
const SHORT_CELL = 40;
const cellClass = (node: HastNode | undefined) => (hastText(node).trim().length <= SHORT_CELL ? "md-cell-short" : undefined);

function PlainPre({ children }: { children?: ReactNode }) {
  return (
    <pre className="md-pre md-pre-plain" {...useSideScroll("Code")}>
      {children}
    </pre>
  );
}

function ScrollingTable({ children }: { children?: ReactNode }) {
  return (
    <div className="md-table-scroll" {...useSideScroll("Table")}>
      <table className="md-table">{children}</table>
    </div>
  );
}

function buildComponents(isStreaming: boolean, onLink?: LinkHandler, imageSource?: ImageSource): Components {
  return {
    ...(imageSource
      ? {
          img: ({ src, alt, title }: { src?: string | Blob; alt?: string; title?: string }) =>
            typeof src === "string" && src ? <SourcedImage src={src} alt={alt} title={title} source={imageSource} /> : null,
        }
      : {}),
    a: ({ href, children, node: _node, ...rest }) => (
      <a
        {...rest}
        href={href}
        target="_blank"
        rel="noopener noreferrer"
        onClick={(event) => {
          event.preventDefault();
          if (!href) return;
          if (onLink && onLink(href, event) === true) return;
          if (/^(https?|mailto|tel):/i.test(href)) openExternalUrl(href);
        }}
      >
        {children}
      </a>
    ),
    pre: ({ children, node }) => {
      const child = node?.children?.[0] as { tagName?: string; properties?: { className?: string[] } } | undefined;
      const classes = child?.tagName === "code" ? (child.properties?.className ?? []).join(" ") : "";
      if (languageOf(classes)) return <>{children}</>;
      return <PlainPre>{children}</PlainPre>;
    },
    code: ({ className, children }) => {
      const language = languageOf(className);
      if (!language) return <code className="md-inline-code">{children}</code>;
      const code = textOf(children).replace(/\n$/, "");
      if (language === "mermaid") return <MermaidDiagram code={code} isStreaming={isStreaming} />;
      return <CodeBlock language={language} code={code} />;
    },
    table: ({ children }) => <ScrollingTable>{children}</ScrollingTable>,
    th: ({ node, children, ...rest }) => (
      <th {...rest} className={cellClass(node as HastNode)}>
        {children}
      </th>
    ),
    td: ({ node, children, ...rest }) => (
      <td {...rest} className={cellClass(node as HastNode)}>
        {children}
      </td>
    ),
    input: ({ node: _node, ...props }) => <input {...props} disabled className="md-task-box" />,
  };
}

export function MarkdownBlock({
  content,
  isStreaming = false,
  onLink,
  imageSource,
}: {
  content: string;
  isStreaming?: boolean;
  onLink?: LinkHandler;
  imageSource?: ImageSource;
}) {
  const plain = !isStreaming && !onLink && !imageSource;
  const components = useMemo(
    () => (plain ? PLAIN_COMPONENTS : buildComponents(isStreaming, onLink, imageSource)),
    [plain, isStreaming, onLink, imageSource],
  );
  if (!plain) return renderMarkdown(content, components);
  // A finished text renders the same every time: a row scrolled back into view reuses it.
  let element = rendered.get(content);
  if (element) rendered.delete(content);
  else element = renderMarkdown(content, components);
  rendered.set(content, element);
  if (rendered.size > RENDERED_CAP) rendered.delete(rendered.keys().next().value as string);
  return element;
}

const PLAIN_COMPONENTS = buildComponents(false);
const RENDERED_CAP = 600;
// Most recently shown last.
const rendered = new Map<string, ReactElement>();

function renderMarkdown(content: string, components: Components): ReactElement {
  return ReactMarkdown({ children: content, remarkPlugins, rehypePlugins, urlTransform: defaultUrlTransform, components });
}

export function MarkdownContent({
  content,
  isStreaming = false,
  onLink,
  imageSource,
}: {
  content: string;
  isStreaming?: boolean;
  onLink?: LinkHandler;
  imageSource?: ImageSource;
}) {
  const root = useRef<HTMLDivElement>(null);
  useHeadingOutline(root);
  return (
    <div ref={root} className="markdown">
      <MarkdownBlock content={content} isStreaming={isStreaming} onLink={onLink} imageSource={imageSource} />
    </div>
  );
}

export const StableMarkdownBlock = memo(function StableMarkdownBlock({ content }: { content: string }) {
  return <MarkdownBlock content={content} />;
});

// Memoised: the streamed text grows every frame while the part shown grows only at the
// reveal's pace, and the tail need not be parsed again in between. Finished (`isStreaming`
// false), the text is shown as its `finishedMarkdownParts`, which the caller has found: a
// block that streamed keeps its key and its rendering, and only what is new is parsed.
// Both forms have one shape (the blocks, then the tail or nothing): React matches children
// by their place before their key, so a list in another place would be made again whole.
export const StreamingMarkdownBlocks = memo(function StreamingMarkdownBlocks({ content, isStreaming }: { content: string; isStreaming: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  useHeadingOutline(root);
  let blocks: { key: string; text: string }[];
  let tail: ReactElement | null = null;
  if (!isStreaming) {
    blocks = (finishedMarkdownParts(content) ?? []).map((part) => ({ key: `${part.index}:${part.text.length}`, text: part.text }));
  } else {
    const split = splitMarkdownBlocks(content);
    blocks = split.blocks.map((block, index) => ({ key: `${index}:${block.length}`, text: block }));
    const repaired = repairMarkdownTail(split.tail);
    const offset = content.length - split.tail.length;
    if (repaired) tail = <MarkdownBlock key={`tail:${offset}`} content={repaired} isStreaming />;
  }
  return (
    <div ref={root} className="markdown">
      {blocks.map((block) => (
        <StableMarkdownBlock key={block.key} content={block.text} />
      ))}
      {tail}
    </div>
  );
});

export function StreamingMarkdown({
  content,
  isStreaming = false,
  revealKey,
  revealScope,
}: {
  content?: string | null;
  isStreaming?: boolean;
  revealKey?: string;
  /** The session of the reply, whose stopped run shows it whole at once. */
  revealScope?: string;
}) {
  const full = content ?? "";
  const shown = useStreamingReveal(full, isStreaming, revealKey, revealScope);
  const behind = shown.length < full.length;
  const revealing = isStreaming || behind;
  // Shown whole, its blocks rendering as the whole does: the blocks it streamed in stay as
  // they are instead of the whole text being parsed and drawn again in one frame. Diagrams
  // wait while the reveal is behind the text that came.
  if (revealing || finishedMarkdownParts(full))
    return (
      <DiagramsWait.Provider value={behind}>
        <StreamingMarkdownBlocks content={revealing ? shown : full} isStreaming={revealing} />
      </DiagramsWait.Provider>
    );
  return <MarkdownContent content={full} />;
}
