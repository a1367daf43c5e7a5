import { useEffect, useMemo, useState } from "react";
import { listPendingAskUserCounts, listPendingPathGrantCounts, listPendingPermissionCounts } from "../bridge/commands";
import { listen, onReconnect } from "../bridge/transport";
import type { AssistantEventEnvelope, AttentionPayload } from "../bridge/types";
import { coalesced } from "../shared/coalesce";
import { applyAttention, changesPendingQuestions, sumCounts } from "./fleetModel";

/**
 * Per workspace, the decisions that wait for the user: shell permissions, path grants and
 * the agents' questions. The questions live in the native side's table of pending ones,
 * which the snapshot also reads to bring a waiting question back after a reload; their
 * counts are read again whenever an event says one was asked, answered or dropped.
 */
export function usePendingDecisionCounts(): Record<string, number> {
  const [permissions, setPermissions] = useState<Record<string, number>>({});
  const [paths, setPaths] = useState<Record<string, number>>({});
  const [questions, setQuestions] = useState<Record<string, number>>({});
  useEffect(() => {
    let live = true;
    const loadQuestions = coalesced(() =>
      listPendingAskUserCounts().then(
        (q) => {
          if (live) setQuestions(q ?? {});
        },
        () => {},
      ),
    );
    const load = () => {
      void loadQuestions();
      return Promise.all([listPendingPermissionCounts(), listPendingPathGrantCounts()]).then(
        ([p, g]) => {
          if (!live) return;
          setPermissions(p ?? {});
          setPaths(g ?? {});
        },
        () => {},
      );
    };
    void load();
    // Attention events sent while the event socket was down are lost: ask again.
    const stopReload = onReconnect(() => void load());
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (live ? stops.push(stop) : stop());
    const subscribe = (name: string, set: typeof setPermissions) =>
      listen<AttentionPayload>(name, ({ payload }) => set((map) => applyAttention(map, payload))).then(keep);
    void subscribe("permissions://attention", setPermissions);
    void subscribe("path-grants://attention", setPaths);
    void listen<AssistantEventEnvelope>("assistant://event", ({ payload }) => {
      if (changesPendingQuestions(payload)) void loadQuestions();
    }).then(keep);
    return () => {
      live = false;
      stopReload();
      stops.forEach((stop) => stop());
    };
  }, []);
  return useMemo(() => sumCounts(sumCounts(permissions, paths), questions), [permissions, paths, questions]);
}
