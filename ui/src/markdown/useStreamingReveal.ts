import { useEffect, useRef, useState } from "react";
import { finishedRevealEnd, isLinuxPage, markdownBlockSpans, revealPace, revealStep } from "./streaming";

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

// Reveals under way, by the session whose reply they show: a run the user stopped shows what
// had arrived at once, as the Stop button goes.
const underWay = new Map<string, Set<() => void>>();

/** Shows whole, now, every reply of the session still being revealed. */
export function revealWhole(scope: string): void {
  for (const finish of [...(underWay.get(scope) ?? [])]) finish();
}

export function initialShown(text: string, isStreaming: boolean, key?: string): number {
  const saved = key ? progress.get(key) : undefined;
  if (saved !== undefined) return Math.min(saved, text.length);
  return isStreaming ? 0 : text.length;
}

// Frames come at the display's rate, so a step is taken in the first frame at or after its
// time: the time a step was due, not the frame's, is the next one's start, or the pace would
// fall to the display's next divisor (15 steps a second at 60 Hz instead of 18). A frame
// within this much of the time counts as on time.
const FRAME_SLACK_MS = 1;

// A step shows no more than a frame on this machine can draw near the goal, judged by how
// long the frame after the last step took. Once the stream has ended, what is left of the
// text is only waited for: it is shown in every frame, whole blocks up to that budget.
const FIRST_STEP_BUDGET = 16384;
const MIN_STEP_BUDGET = 2048;
const MAX_STEP_BUDGET = 131072;
const FRAME_GOAL_MS = 80;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/**
 * The budget for the next step, from the characters the last one showed and the time its
 * frame took: what would take the goal if a frame's cost grew with what it shows (it grows
 * less, a part of each frame being the same whatever it shows), at most half as much again. A
 * frame within the goal never lowers it: a small step says nothing of a larger one.
 */
function nextBudget(budget: number, shown: number, took: number): number {
  const fits = shown * clamp(FRAME_GOAL_MS / Math.max(took, 1), 0.25, 1.5);
  return clamp(took <= FRAME_GOAL_MS ? Math.max(budget, fits) : fits, MIN_STEP_BUDGET, MAX_STEP_BUDGET);
}

/** When the step taken `now` counts as taken: when it was due, unless the steps fell behind. */
function nextStepTime(last: number, now: number, intervalMs: number): number {
  return last > 0 && now - last < 2 * intervalMs ? last + intervalMs : now;
}

/** The part of a streamed text to show now, revealed at a steady pace. */
export function useStreamingReveal(text: string, isStreaming: boolean, revealKey?: string, scope?: string): string {
  const [shown, setShown] = useState(() => initialShown(text, isStreaming, revealKey));
  // whole: the run was stopped; what still comes of the text shows at once.
  // budget, stepped and stepSize (when the last step was taken and what it showed, until the
  // next frame has told its cost), ends (the block ends of `endsOf`): the pace above.
  const state = useRef({
    target: text,
    shown,
    streaming: isStreaming,
    last: 0,
    frame: 0,
    whole: false,
    budget: FIRST_STEP_BUDGET,
    stepped: 0,
    stepSize: 0,
    ends: [] as number[],
    endsOf: null as string | null,
  });
  const pace = useRef(revealPace(isLinuxPage() ? 18 : 60));

  useEffect(() => {
    const s = state.current;
    s.target = text;
    s.streaming = isStreaming;
    if (s.whole && !isStreaming && s.shown < text.length) {
      if (s.frame) cancelAnimationFrame(s.frame);
      s.frame = 0;
      s.shown = text.length;
      setShown(text.length);
    }
    if (s.shown >= text.length) {
      if (s.shown !== text.length) {
        s.shown = text.length;
        setShown(text.length);
      }
      remember(revealKey, s.shown);
      return;
    }
    if (s.frame) return;
    s.stepped = 0;
    const tick = (now: number) => {
      s.frame = 0;
      if (s.shown >= s.target.length) {
        s.shown = s.target.length;
        setShown(s.shown);
        remember(revealKey, s.shown);
        return;
      }
      if (s.stepped) s.budget = nextBudget(s.budget, s.stepSize, now - s.stepped);
      s.stepped = 0;
      const before = s.shown;
      if (!s.streaming) {
        if (s.endsOf !== s.target) {
          s.ends = markdownBlockSpans(s.target).blocks.map((b) => b.end);
          s.endsOf = s.target;
        }
        s.shown = finishedRevealEnd(s.ends, s.target.length, s.shown, s.budget);
        s.stepped = now;
        s.stepSize = s.shown - before;
        setShown(s.shown);
        remember(revealKey, s.shown);
      } else if (now - s.last >= pace.current.intervalMs - FRAME_SLACK_MS) {
        const step = Math.min(revealStep(s.target.length - s.shown, pace.current.minStep), Math.max(pace.current.minStep, s.budget));
        s.shown = Math.min(s.target.length, s.shown + step);
        s.last = nextStepTime(s.last, now, pace.current.intervalMs);
        s.stepped = now;
        s.stepSize = s.shown - before;
        setShown(s.shown);
        remember(revealKey, s.shown);
      }
      if (s.shown < s.target.length) s.frame = requestAnimationFrame(tick);
    };
    s.frame = requestAnimationFrame(tick);
  }, [text, isStreaming, revealKey]);

  useEffect(() => {
    if (!scope) return;
    const finish = () => {
      const s = state.current;
      if (s.frame) cancelAnimationFrame(s.frame);
      s.frame = 0;
      s.whole = true;
      s.shown = s.target.length;
      setShown(s.shown);
      remember(revealKey, s.shown);
    };
    const all = underWay.get(scope) ?? new Set<() => void>();
    all.add(finish);
    underWay.set(scope, all);
    return () => {
      all.delete(finish);
      if (!all.size) underWay.delete(scope);
    };
  }, [scope, revealKey]);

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
