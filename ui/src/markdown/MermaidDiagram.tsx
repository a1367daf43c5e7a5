import { createContext, useContext, useEffect, useRef, useState } from "react";
import { currentDocumentTheme, type EffectiveTheme } from "../theme/theme";
import { useDocumentTheme } from "../theme/useDocumentTheme";
import { SECURE_DIAGRAM_KEYS, sanitizeDiagramSvg, stripDiagramConfig } from "./diagramSafety";
import { useSideScroll } from "./useSideScroll";

type MermaidApi = typeof import("mermaid")["default"];

let loading: Promise<MermaidApi> | null = null;
let initialisedTheme: EffectiveTheme | null = null;
let renderCounter = 0;

// Rendered diagrams by theme and code. A diagram mounted again (a finished reply rendered
// whole, a row scrolled back into view) shows its picture at once instead of its source
// first, so the rows around it do not jump.
const rendered = new Map<string, string>();
const RENDERED_KEEP = 64;
const renderedKey = (code: string, theme: EffectiveTheme) => `${theme}\n${code}`;

function remember(key: string, svg: string): void {
  rendered.delete(key);
  rendered.set(key, svg);
  if (rendered.size > RENDERED_KEEP) rendered.delete(rendered.keys().next().value as string);
}

/**
 * Whether the diagrams below wait: those of a reply whose reveal is behind the text that
 * came are drawn once it has caught up (their source shows meanwhile), so the diagram
 * facility's heavy work does not hold back the reveal of the text around them.
 */
export const DiagramsWait = createContext(false);

// One diagram drawn at a time, each in a task of its own: the renderer's work between its
// awaits runs as microtasks, so diagrams started together would all be drawn before the
// page could paint a frame.
let drawing: Promise<void> = Promise.resolve();
function drawInTurn(job: () => Promise<void>): void {
  drawing = drawing.then(() => new Promise<void>((resolve) => setTimeout(() => job().then(resolve, resolve), 0)));
}

function loadMermaid(): Promise<MermaidApi> {
  if (!loading) loading = import("mermaid").then((m) => m.default);
  return loading;
}

async function renderDiagram(code: string, theme: EffectiveTheme): Promise<string> {
  const mermaid = await loadMermaid();
  if (initialisedTheme !== theme) {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      // What the diagram text could otherwise set for itself: its theme and styles.
      secure: SECURE_DIAGRAM_KEYS,
      theme: theme === "dark" ? "dark" : "neutral",
      fontFamily: "inherit",
      // SVG text labels: no HTML inside the diagram, so the sanitiser keeps every label.
      htmlLabels: false,
      flowchart: { htmlLabels: false },
    });
    initialisedTheme = theme;
  }
  const text = stripDiagramConfig(code);
  await mermaid.parse(text);
  renderCounter += 1;
  const id = `mermaid-diagram-${renderCounter}`;
  const { svg } = await mermaid.render(id, text);
  const safe = sanitizeDiagramSvg(svg, id);
  if (!safe) throw new Error("The diagram gave no picture.");
  return safe;
}

export function MermaidDiagram({ code, isStreaming = false }: { code: string; isStreaming?: boolean }) {
  const theme = useDocumentTheme();
  const waiting = useContext(DiagramsWait);
  const [svg, setSvg] = useState<string | null>(() => rendered.get(renderedKey(code, theme ?? currentDocumentTheme())) ?? null);
  const [error, setError] = useState<string | null>(null);
  const attempt = useRef(0);

  useEffect(() => {
    const mine = ++attempt.current;
    const effective = theme ?? currentDocumentTheme();
    const known = rendered.get(renderedKey(code, effective));
    if (known) {
      setSvg(known);
      setError(null);
      return;
    }
    if (waiting) return;
    const run = () =>
      drawInTurn(() =>
        // A newer attempt, or the diagram gone, leaves its turn unused.
        attempt.current !== mine
          ? Promise.resolve()
          : renderDiagram(code, effective).then(
              (out) => {
                remember(renderedKey(code, effective), out);
                if (attempt.current !== mine) return;
                setSvg(out);
                setError(null);
              },
              (failure: unknown) => {
                if (attempt.current !== mine) return;
                setError(failure instanceof Error ? failure.message : String(failure));
              },
            ),
      );
    if (!isStreaming) {
      run();
      return;
    }
    const timer = setTimeout(run, 250);
    return () => clearTimeout(timer);
  }, [code, isStreaming, theme, waiting]);

  useEffect(
    () => () => {
      attempt.current += 1;
    },
    [],
  );

  // The picture, or its source while it waits, whichever is shown.
  const scroll = useSideScroll(svg ? "Diagram" : "Diagram source", svg ?? code);
  if (error && !isStreaming && !waiting && !svg) {
    return (
      <div className="mermaid-error" role="note">
        <div className="mermaid-error-label">Mermaid diagram failed to render</div>
        <div className="mermaid-error-message">{error}</div>
        <pre className="md-pre">{code}</pre>
      </div>
    );
  }
  if (svg) {
    return <div className="mermaid-diagram" data-testid="mermaid-diagram" {...scroll} dangerouslySetInnerHTML={{ __html: svg }} />;
  }
  return (
    <pre className="md-pre mermaid-source" {...scroll}>
      {code}
    </pre>
  );
}
