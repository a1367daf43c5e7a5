import { createContext, memo, useContext, useMemo, useState } from "react";
import type { JsonValue } from "../bridge/types";
import { MarkdownContent } from "../markdown/MarkdownContent";
import { fencedBlock } from "../markdown/streaming";
import type { ToolUse } from "./transcriptModel";
import { describeToolCall, isWaitingForUser, summarizeToolResult, toolInputText, toolOutput, toolRowState, type ToolRowState } from "./toolCalls";
import { AgentText, escapeAgentText } from "../decisions/agentText";
import { NOTHING_WAITS, type WaitingDecisions } from "../decisions/waitingDecisions";

/** What waits for the user where the transcript is shown; rows read it without their rows re-rendering. */
export const WaitingDecisionsContext = createContext<WaitingDecisions>(NOTHING_WAITS);

const ICONS: Record<ToolRowState, string> = { running: "⚙", waiting: "⏸", done: "✓", failed: "✗", denied: "⊘", stopped: "■" };
const HEADER_NOTES: Partial<Record<ToolRowState, string>> = { running: "running…", waiting: "waiting for you" };

const VISIBLE_TAIL = 4;

export function ToolCallList({ uses }: { uses: ToolUse[] }) {
  const [expanded, setExpanded] = useState(false);
  if (!uses.length) return null;
  const hidden = uses.length > VISIBLE_TAIL ? uses.length - VISIBLE_TAIL : 0;
  const shown = hidden && !expanded ? uses.slice(hidden) : uses;
  return (
    <div className="tool-list">
      {hidden ? (
        <button type="button" className="tool-list-toggle" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
          {expanded ? "Hide earlier calls" : `Show ${hidden} earlier ${hidden === 1 ? "call" : "calls"}`} <span>▸</span>
        </button>
      ) : null}
      {shown.map((use, i) => (
        <ToolCallRow
          key={rowKey(shown, i)}
          toolName={use.toolName}
          params={use.params ?? use.arguments}
          status={use.status}
          result={use.result}
          error={use.error}
        />
      ))}
    </div>
  );
}

// Keyed by call id; a reply whose runs reused an id keys its later rows by their place among them.
function rowKey(uses: ToolUse[], index: number): string {
  const id = uses[index].toolCallId;
  let seen = 0;
  for (let i = 0; i < index; i++) if (uses[i].toolCallId === id) seen += 1;
  return seen ? `${id}#${seen}` : id;
}

interface ToolCallRowProps {
  toolName: string;
  params: JsonValue | undefined;
  status: string;
  result: JsonValue | undefined;
  error: string | null | undefined;
}

export const ToolCallRow = memo(function ToolCallRow({ toolName, params, status, result, error }: ToolCallRowProps) {
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<"output" | "input">("output");
  const decisions = useContext(WaitingDecisionsContext);
  const running = status === "running";
  const waiting = running && isWaitingForUser(toolName, params, decisions);
  const state = toolRowState(toolName, status, error, waiting);
  const failed = status === "failed" || !!error;
  const label = useMemo(() => describeToolCall(toolName, params), [toolName, params]);
  const summary = useMemo(() => summarizeToolResult(toolName, result, error, status), [toolName, result, error, status]);
  // The arguments come from the agent: hidden and bidi characters show as escapes.
  const input = useMemo(() => {
    const text = toolInputText(params, failed);
    return text ? escapeAgentText(text, true) : text;
  }, [params, failed]);
  const hasOutput = (result !== undefined && result !== null) || !!error || running;
  const note = HEADER_NOTES[state];
  return (
    <div className={`tool-row tool-row-${state}`}>
      <button type="button" className="tool-row-header" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <span className="tool-row-icon" aria-hidden="true">
          {ICONS[state]}
        </span>
        <span className="tool-row-verb">{label.verb}</span>
        {label.argument ? (
          <span className="tool-row-arg">
            <AgentText text={label.argument} />
          </span>
        ) : null}
        <span className="tool-row-spacer" />
        {note ? (
          <span className="tool-row-summary">{note}</span>
        ) : summary ? (
          <span className={`tool-row-summary tone-${summary.tone}`}>{summary.text}</span>
        ) : null}
        <span className={`tool-row-chevron${open ? " open" : ""}`}>▾</span>
      </button>
      {open ? (
        <div className="tool-row-body">
          {input || hasOutput ? (
            <div className="tool-row-tabs" role="tablist">
              {hasOutput ? (
                <button type="button" role="tab" aria-selected={tab === "output"} onClick={() => setTab("output")}>
                  Output
                </button>
              ) : null}
              {input ? (
                <button type="button" role="tab" aria-selected={tab === "input"} onClick={() => setTab("input")}>
                  Input
                </button>
              ) : null}
            </div>
          ) : null}
          {tab === "input" && input ? (
            <MarkdownContent content={fencedBlock("json", input)} />
          ) : tab === "output" ? (
            <ToolOutputView toolName={toolName} params={params} result={result} error={error} running={running} waiting={waiting} />
          ) : null}
        </div>
      ) : null}
    </div>
  );
});

function ToolOutputView(props: { toolName: string; params: unknown; result: unknown; error: unknown; running: boolean; waiting: boolean }) {
  const output = toolOutput(props.toolName, props.params, props.result, props.error, props.running);
  switch (output.kind) {
    case "executing":
      return <div className="tool-output-note">{props.waiting ? "Waiting for your decision…" : "Executing…"}</div>;
    case "note":
      return <div className="tool-output-note">{output.text}</div>;
    case "none":
      return null;
    case "bash":
      return (
        <div className="tool-output-bash">
          {output.command ? (
            <div className="tool-output-command">
              $ <AgentText text={output.command} multiline />
            </div>
          ) : null}
          <pre className={`terminal-block${output.isError ? " terminal-block-error" : ""}`}>{output.text}</pre>
        </div>
      );
    case "ask_user":
      return (
        <div className="tool-output-ask">
          <div className="ask-question">{output.question}</div>
          {output.context ? <MarkdownContent content={output.context} /> : null}
          {output.options.length ? (
            <ul className="ask-options">
              {output.options.map((o, i) => (
                <li key={i} className={o.selected ? "selected" : undefined}>
                  <span className="ask-bullet">{output.multiSelect ? (o.selected ? "☑" : "☐") : o.selected ? "●" : "○"}</span>
                  <span className="ask-label">{o.label}</span>
                  {o.description ? <span className="ask-description">{o.description}</span> : null}
                </li>
              ))}
            </ul>
          ) : null}
          {output.answer ? (
            <>
              <div className="ask-answer-label">Answer</div>
              <MarkdownContent content={output.answer} />
            </>
          ) : null}
        </div>
      );
    case "error":
      return <pre className="terminal-block terminal-block-error">{output.text}</pre>;
    case "markdown":
      return <MarkdownContent content={output.text} />;
    case "plain":
      return <div className="tool-output-plain">{output.text}</div>;
  }
}
