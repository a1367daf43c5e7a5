// What the decision cards share: the card with its header and collapse toggle, and the
// agent-written parts shown apart from the card's own rows.
import type { ReactNode, Ref } from "react";
import { AgentText, hasHiddenCharacters } from "./agentText";

export function toggled(set: Set<string>, id: string): Set<string> {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

export function CollapseButton({ collapsed, what, onToggle }: { collapsed: boolean; what: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      className="icon-button decision-collapse"
      title={collapsed ? "Expand" : "Collapse"}
      aria-label={collapsed ? `Expand ${what}` : `Collapse ${what}`}
      aria-expanded={!collapsed}
      onClick={onToggle}
    >
      {collapsed ? "▸" : "▾"}
    </button>
  );
}

export function RequestCard(props: {
  label: string;
  tag: string;
  subtitle: string;
  className: string;
  collapsed: boolean;
  onToggle: () => void;
  cardRef?: Ref<HTMLElement>;
  children: ReactNode;
}) {
  return (
    <article ref={props.cardRef} className={`decision-card ${props.className}`} aria-label={props.label}>
      <header className="decision-head">
        <span className="decision-tag">{props.tag}</span>
        <span className="decision-subtitle">{props.subtitle}</span>
        <CollapseButton collapsed={props.collapsed} what="request" onToggle={props.onToggle} />
      </header>
      {props.children}
    </article>
  );
}

/** The agent's reason in a box of its own, below the card's own rows, so it cannot pass for one. */
export function AgentReason({ reason }: { reason: string | null | undefined }) {
  return (
    <div className="decision-reason">
      <span className="decision-label">Reason from agent:</span>
      {reason ? (
        <blockquote className="decision-quote">
          <AgentText text={reason} multiline />
        </blockquote>
      ) : (
        <span className="decision-hint"> (no reason given)</span>
      )}
    </div>
  );
}

/** Under an editable field whose value holds hidden characters: the value with them shown. */
export function HiddenCharactersNote({ value }: { value: string }) {
  if (!hasHiddenCharacters(value)) return null;
  return (
    <div className="decision-hidden-note" role="note">
      With hidden characters shown:{" "}
      <code>
        <AgentText text={value} />
      </code>
    </div>
  );
}
