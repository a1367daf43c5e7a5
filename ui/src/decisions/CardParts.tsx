// What the decision cards share: the card with its header, subtitle and collapse toggle, the
// agent-written parts shown apart from the card's own rows, and a failed submission's alert.
import { useCallback, useLayoutEffect, useRef, type ReactNode, type Ref, type RefObject } from "react";
import { AgentText, escapeAgentText, hasHiddenCharacters } from "./agentText";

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

/**
 * When a decision card goes (decided, or answered elsewhere) while the focus was in it, the
 * focus moves on to the next card, else to the composer, instead of falling to the page.
 * `key`: the card's identity, when the element outlives it (a question replaced by another).
 */
export function useFocusHandoff(ref: RefObject<HTMLElement | null>, key?: unknown): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let held = el.contains(document.activeElement);
    const onIn = () => {
      held = true;
    };
    // Moved elsewhere on purpose: not ours to move on. Lost to nothing (the control got
    // disabled while the decision went out): still ours.
    const onOut = (e: FocusEvent) => {
      if (e.relatedTarget instanceof Node && !el.contains(e.relatedTarget)) held = false;
    };
    el.addEventListener("focusin", onIn);
    el.addEventListener("focusout", onOut);
    return () => {
      el.removeEventListener("focusin", onIn);
      el.removeEventListener("focusout", onOut);
      if (!held) return;
      // After the commit that removes the card.
      queueMicrotask(() => {
        if (el.isConnected) return;
        const now = document.activeElement;
        if (now && now !== document.body && now.isConnected) return;
        const next = document.querySelector<HTMLElement>(".decision-area .decision-card");
        (next ?? document.querySelector<HTMLElement>(".composer-input"))?.focus({ preventScroll: !!next });
      });
    };
  }, [ref, key]);
}

/** A card's subtitle: who asks (the agent's name with its hidden characters shown) to do what. */
export function agentWants(agentName: string | null | undefined, what: string): string {
  return agentName ? `Agent "${escapeAgentText(agentName)}" wants to ${what}:` : `An agent wants to ${what}:`;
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
  const own = useRef<HTMLElement | null>(null);
  const { cardRef } = props;
  const setRef = useCallback(
    (el: HTMLElement | null) => {
      own.current = el;
      if (typeof cardRef === "function") cardRef(el);
      else if (cardRef) (cardRef as { current: HTMLElement | null }).current = el;
    },
    [cardRef],
  );
  useFocusHandoff(own);
  return (
    <article ref={setRef} className={`decision-card ${props.className}`} aria-label={props.label} tabIndex={-1}>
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

/** A card's failed submission, said at once. */
export function SubmitError({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="decision-error" role="alert">
      {text}
    </div>
  );
}
