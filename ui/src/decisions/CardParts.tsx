// What the decision cards share: the card with its header and collapse toggle.
import type { ReactNode, Ref } from "react";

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
