import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { assistantSubmitUserInput } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { useAssistantStore } from "../stores/assistantStore";
import { askUserMulti, canSubmitAskUser, composeAskUserAnswer, emptyAskUserForm, type AskUserForm } from "./decisionModel";
import { CollapseButton, useFocusHandoff } from "./CardParts";
import { revealCard } from "./useDecisionStack";

const PLACEHOLDER = "Type your answer… (Enter sends, Ctrl+Enter for a new line)";

export function AskUserCard({ sessionId }: { sessionId: string | null }) {
  const question = useAssistantStore((s) => (sessionId ? s.sessions[sessionId]?.pendingAskUser ?? null : null));
  const [form, setForm] = useState<AskUserForm>(emptyAskUserForm);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const sendingRef = useRef(false);
  const card = useRef<HTMLElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const pendingId = question?.pendingId ?? null;

  useEffect(() => {
    setForm(emptyAskUserForm);
    setSending(false);
    setError(null);
    setCollapsed(false);
    sendingRef.current = false;
    if (pendingId && card.current) {
      card.current.focus({ preventScroll: true });
      revealCard(card.current);
    }
  }, [pendingId]);

  useFocusHandoff(card, pendingId);

  if (!question) return null;
  const hasOptions = !!question.options?.length;
  const multi = askUserMulti(question);
  const canSubmit = canSubmitAskUser(question, form, sending);

  const send = async () => {
    // One answer per press, however the press arrived (click or Enter).
    if (!canSubmitAskUser(question, form, sendingRef.current)) return;
    sendingRef.current = true;
    setSending(true);
    setError(null);
    try {
      await assistantSubmitUserInput(composeAskUserAnswer(question, form));
    } catch (e) {
      setError(errorText(e, "Failed to submit answer."));
      sendingRef.current = false;
      setSending(false);
    }
  };

  const onTextKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter") return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      const el = e.currentTarget;
      const start = el.selectionStart ?? el.value.length;
      const end = el.selectionEnd ?? start;
      const text = `${el.value.slice(0, start)}\n${el.value.slice(end)}`;
      setForm((f) => ({ ...f, text }));
      requestAnimationFrame(() => el.setSelectionRange(start + 1, start + 1));
    } else if (!e.shiftKey) {
      e.preventDefault();
      void send();
    }
    e.stopPropagation();
  };

  const onCardKey = (e: KeyboardEvent<HTMLElement>) => {
    if (e.key !== "Enter" || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if ((e.target as HTMLElement).tagName === "TEXTAREA") return;
    // Also for the focused send button: its own activation is suppressed, so it sends once.
    e.preventDefault();
    void send();
  };

  const showText = !hasOptions || (multi ? form.otherChecked : form.selected === -1);
  return (
    <section ref={card} className="decision-card ask-user-card" role="dialog" aria-label="Agent question" tabIndex={-1} onKeyDown={onCardKey}>
      <header className="decision-head">
        <span className="decision-tag ask-user-chip">AGENT IS ASKING</span>
        <CollapseButton collapsed={collapsed} what="question" onToggle={() => setCollapsed((c) => !c)} />
      </header>
      {collapsed ? (
        <div className="ask-user-summary">{question.question}</div>
      ) : (
        <>
          <div className="ask-user-question">{question.question}</div>
          {question.extraContext ? <div className="ask-user-context">{question.extraContext}</div> : null}
          {hasOptions ? (
            <div className="ask-user-options">
              {multi ? <div className="decision-hint">Select all that apply.</div> : null}
              {question.options!.map((option, i) => (
                <label key={i} className="ask-user-option">
                  <input
                    type={multi ? "checkbox" : "radio"}
                    name={`ask-user-${question.pendingId}`}
                    disabled={sending}
                    checked={multi ? form.selectedSet.includes(i) : form.selected === i}
                    onChange={() =>
                      setForm((f) =>
                        multi
                          ? { ...f, selectedSet: f.selectedSet.includes(i) ? f.selectedSet.filter((x) => x !== i) : [...f.selectedSet, i] }
                          : { ...f, selected: i },
                      )
                    }
                  />
                  <span className="ask-user-option-label">{option.label}</span>
                  {option.description ? <span className="ask-user-option-description">{option.description}</span> : null}
                </label>
              ))}
              <label className="ask-user-option">
                <input
                  type={multi ? "checkbox" : "radio"}
                  name={`ask-user-${question.pendingId}`}
                  disabled={sending}
                  checked={multi ? form.otherChecked : form.selected === -1}
                  onChange={() => setForm((f) => (multi ? { ...f, otherChecked: !f.otherChecked } : { ...f, selected: -1 }))}
                />
                <span className="ask-user-option-label">Other</span>
                <span className="ask-user-option-description">{multi ? "Add a free-text answer." : "Type a free-text answer."}</span>
              </label>
            </div>
          ) : null}
          {showText ? (
            <textarea
              ref={textArea}
              rows={hasOptions ? 3 : 4}
              placeholder={PLACEHOLDER}
              value={form.text}
              disabled={sending}
              onChange={(e) => setForm((f) => ({ ...f, text: e.target.value }))}
              onKeyDown={onTextKey}
            />
          ) : null}
          {error ? (
            <div className="decision-error" role="alert">
              {error}
            </div>
          ) : null}
          <div className="decision-buttons">
            <button type="button" className="btn btn-primary" disabled={!canSubmit} onClick={() => void send()}>
              {sending ? "Sending…" : "Send answer"}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
