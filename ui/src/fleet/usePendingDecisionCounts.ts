import { useEffect, useMemo, useState } from "react";
import { listPendingPathGrantCounts, listPendingPermissionCounts } from "../bridge/commands";
import { listen, onReconnect } from "../bridge/transport";
import type { AttentionPayload } from "../bridge/types";
import { applyAttention, sumCounts } from "./fleetModel";

export function usePendingDecisionCounts(): Record<string, number> {
  const [permissions, setPermissions] = useState<Record<string, number>>({});
  const [paths, setPaths] = useState<Record<string, number>>({});
  useEffect(() => {
    let live = true;
    const load = () =>
      Promise.all([listPendingPermissionCounts(), listPendingPathGrantCounts()]).then(
        ([p, g]) => {
          if (!live) return;
          setPermissions(p ?? {});
          setPaths(g ?? {});
        },
        () => {},
      );
    void load();
    // Attention events sent while the event socket was down are lost: ask again.
    const stopReload = onReconnect(() => void load());
    const stops: Array<() => void> = [];
    const subscribe = (name: string, set: typeof setPermissions) =>
      listen<AttentionPayload>(name, ({ payload }) => set((map) => applyAttention(map, payload))).then((stop) =>
        live ? stops.push(stop) : stop(),
      );
    void subscribe("permissions://attention", setPermissions);
    void subscribe("path-grants://attention", setPaths);
    return () => {
      live = false;
      stopReload();
      stops.forEach((stop) => stop());
    };
  }, []);
  return useMemo(() => sumCounts(permissions, paths), [permissions, paths]);
}
