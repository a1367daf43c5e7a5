import { useEffect, useRef, useState } from "react";
import { isLinuxPage, revealPace, revealStep } from "./streaming";

// Reveal progress outlives the row: a streaming row that scrolls out of the list's window and
// back resumes where it was instead of starting over.
const progress = new Map<string, number>();
const PROGRESS_LIMIT = 500;

function remember(key: string | undefined, shown: number): void {
  if (!key) return;
  progress.delete(key);
  progress.set(key, shown);
  if (progress.size > PROGRESS_LIMIT) progress.delete(progress.keys().next().value as string);
}

export function forgetRevealProgress(key?: string): void {
  if (key === undefined) progress.clear();
  else progress.delete(key);
}

export function initialShown(text: string, isStreaming: boolean, key?: string): number {
  const saved = key ? progress.get(key) : undefined;
  if (saved !== undefined) return Math.min(saved, text.length);
  return isStreaming ? 0 : text.length;
}

/** The part of a streamed text to show now, revealed at a steady pace. */
export function useStreamingReveal(text: string, isStreaming: boolean, revealKey?: string): string {
  const [shown, setShown] = useState(() => initialShown(text, isStreaming, revealKey));
  const state = useRef({ target: text, shown, streaming: isStreaming, last: 0, frame: 0 });
  const pace = useRef(revealPace(isLinuxPage() ? 18 : 60));

  useEffect(() => {
    const s = state.current;
    s.target = text;
    s.streaming = isStreaming;
    if (s.shown >= text.length) {
      if (s.shown !== text.length) {
        s.shown = text.length;
        setShown(text.length);
      }
      remember(revealKey, s.shown);
      return;
    }
    if (s.frame) return;
    const tick = (now: number) => {
      s.frame = 0;
      if (s.shown >= s.target.length) {
        s.shown = s.target.length;
        setShown(s.shown);
        remember(revealKey, s.shown);
        return;
      }
      if (now - s.last >= pace.current.intervalMs) {
        const step = revealStep(s.target.length - s.shown, pace.current.minStep, s.streaming);
        s.shown = Math.min(s.target.length, s.shown + step);
        s.last = now;
        setShown(s.shown);
        remember(revealKey, s.shown);
      }
      if (s.shown < s.target.length) s.frame = requestAnimationFrame(tick);
    };
    s.frame = requestAnimationFrame(tick);
  }, [text, isStreaming, revealKey]);

  useEffect(
    () => () => {
      const s = state.current;
      if (s.frame) cancelAnimationFrame(s.frame);
      s.frame = 0;
    },
    [],
  );

  return text.slice(0, Math.min(shown, text.length));
}
