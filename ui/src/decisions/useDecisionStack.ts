// One stack of decision cards for a workspace: what is pending (listed, then followed by the
// area's "request" and "resolved" events), one submission at a time, and each card's form.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge/errors";
import { listen } from "../bridge/transport";
import { toggled } from "./CardParts";
import { mergeRequests } from "./decisionModel";
import { publishWaiting, type Area } from "./waitingDecisions";

interface StackSource<T> {
  list: (workspaceId: string) => Promise<T[] | null | undefined>;
  requestEvent: string;
  resolvedEvent: string;
  accepts: (payload: unknown) => payload is T;
  /** Told of the stack's requests whenever they change, and of none when the stack goes. */
  publish?: (workspaceId: string, requests: T[]) => void;
}

type StackRequest = { requestId: string; workspaceId?: string | null };

/**
 * The source of a stack whose requests come on "<events>://request" and leave on
 * "<events>://resolved", each waiting in the transcript's `waiting` area as `shown(request)`.
 */
export function waitingSource<T>(source: {
  events: string;
  list: StackSource<T>["list"];
  accepts: StackSource<T>["accepts"];
  waiting: Area;
  shown: (request: T) => string;
}): StackSource<T> {
  const { events, list, accepts, waiting, shown } = source;
  return {
    list,
    requestEvent: `${events}://request`,
    resolvedEvent: `${events}://resolved`,
    accepts,
    publish: (workspaceId, requests) => publishWaiting(workspaceId, waiting, requests.map(shown)),
  };
}

export function useDecisionStack<T extends StackRequest>(
  workspaceId: string | null | undefined,
  source: StackSource<T>,
) {
  const [requests, setRequests] = useState<T[]>([]);
  const [submitting, setSubmitting] = useState<string | null>(null);
  // The last failed submission's text, shown on its own card only while that card stays.
  const [error, setError] = useState<{ requestId: string; text: string } | null>(null);
  const busy = useRef(false);
  const sourceRef = useRef(source);
  sourceRef.current = source;

  useEffect(() => {
    setRequests([]);
    setSubmitting(null);
    setError(null);
    busy.current = false;
    if (!workspaceId) return;
    let live = true;
    const stops: Array<() => void> = [];
    const { list, requestEvent, resolvedEvent, accepts } = sourceRef.current;
    list(workspaceId).then(
      (found) => {
        if (live && found?.length) setRequests((current) => mergeRequests(current, found));
      },
      () => {},
    );
    const follow = (name: string, handler: (payload: unknown) => void) =>
      listen<unknown>(name, ({ payload }) => live && handler(payload)).then((stop) => (live ? stops.push(stop) : stop()));
    void follow(requestEvent, (payload) => {
      if (!accepts(payload) || payload.workspaceId !== workspaceId) return;
      setRequests((current) => mergeRequests(current, [payload]));
    });
    void follow(resolvedEvent, (payload) => {
      const id = (payload as { requestId?: unknown } | null)?.requestId;
      if (typeof id === "string") setRequests((current) => current.filter((r) => r.requestId !== id));
    });
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, [workspaceId]);

  useEffect(() => {
    if (!workspaceId) return;
    // Right after a change of workspace the list still holds the last one's requests.
    sourceRef.current.publish?.(
      workspaceId,
      requests.filter((r) => r.workspaceId === workspaceId),
    );
  }, [workspaceId, requests]);
  useEffect(() => {
    if (!workspaceId) return;
    const publish = sourceRef.current.publish;
    return () => publish?.(workspaceId, []);
  }, [workspaceId]);

  /** Sends one decision; the card leaves at once on success and stays, with the error, on failure. */
  const submit = useCallback(async (requestId: string, send: () => Promise<unknown>) => {
    if (busy.current) return;
    busy.current = true;
    setSubmitting(requestId);
    setError(null);
    try {
      await send();
      setRequests((current) => current.filter((r) => r.requestId !== requestId));
    } catch (e) {
      setError({ requestId, text: errorText(e, "Failed to submit decision") });
    } finally {
      busy.current = false;
      setSubmitting(null);
    }
  }, []);

  const errorFor = useCallback(
    (requestId: string) => (error && error.requestId === requestId ? error.text : null),
    [error],
  );
  return { requests, submitting, errorFor, submit };
}

/**
 * The stack with a form for each card (`initialForm` for a new request; none for those that
 * left; a kept form is never reset) and its collapse state, the first card revealed when the
 * stack appears.
 */
export function useRequestCards<T extends StackRequest, F>(
  workspaceId: string | null | undefined,
  source: StackSource<T>,
  initialForm: (request: T) => F,
) {
  const { requests, submitting, errorFor, submit } = useDecisionStack<T>(workspaceId, source);
  const [forms, setForms] = useState<Record<string, F>>({});
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const firstCard = useScrollToFirstCard(requests.length);
  const initialRef = useRef(initialForm);
  initialRef.current = initialForm;

  useEffect(() => {
    setForms((current) => {
      const next: Record<string, F> = {};
      for (const r of requests) next[r.requestId] = current[r.requestId] ?? initialRef.current(r);
      return next;
    });
  }, [requests]);

  return {
    requests,
    submitting,
    submit,
    forms,
    setForms,
    formOf: (request: T) => forms[request.requestId] ?? initialForm(request),
    isCollapsed: (request: T) => collapsed.has(request.requestId),
    /** What the request's `RequestCard` takes of the stack; the first card is the one revealed. */
    cardProps: (request: T, n: number) => ({
      cardRef: n === 0 ? (el: HTMLElement | null) => void (firstCard.current = el) : undefined,
      collapsed: collapsed.has(request.requestId),
      onToggle: () => setCollapsed((s) => toggled(s, request.requestId)),
    }),
    /** The request's failed submission, while no other is under way. */
    shownError: (request: T) => (submitting ? null : errorFor(request.requestId)),
  };
}

/**
 * Brings a card into view inside the area that holds the cards, and only there: the page's
 * own containers stay where they are. A card that fits shows whole, moved as little as
 * needed; a taller one shows from its header.
 */
export function revealCard(card: HTMLElement | null): void {
  const area = card?.closest<HTMLElement>(".decision-area");
  if (!card || !area) return;
  const top = card.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
  const bottom = top + card.offsetHeight;
  const view = area.clientHeight;
  let target: number | null = null;
  if (card.offsetHeight >= view || top < area.scrollTop) target = top;
  else if (bottom > area.scrollTop + view) target = bottom - view;
  if (target !== null && Math.abs(target - area.scrollTop) >= 1) area.scrollTo?.({ top: target, behavior: "smooth" });
}

/** Reveals the first card when the stack goes from empty to shown. */
export function useScrollToFirstCard(count: number) {
  const first = useRef<HTMLElement | null>(null);
  const shown = useRef(0);
  useEffect(() => {
    if (shown.current === 0 && count > 0) revealCard(first.current);
    shown.current = count;
  }, [count]);
  return first;
}
