import { useEffect, useState } from "react";
import { getAppUpdateStatus } from "../bridge/commands";
import { listen } from "../bridge/transport";
import type { AppUpdateAvailablePayload, AppUpdateInfo, UpdateSupport } from "../bridge/types";
import { mergeAvailableUpdate } from "./updateModel";
import { reportFailure } from "../layout/sessionEnded";

export const APP_UPDATES_AVAILABLE = "app-updates://available";

/** The newer version known to the native side, from its last check and its announcements. */
export function useAvailableAppUpdate(): { update: AppUpdateInfo | null; support: UpdateSupport | null } {
  const [update, setUpdate] = useState<AppUpdateInfo | null>(null);
  const [support, setSupport] = useState<UpdateSupport | null>(null);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    getAppUpdateStatus().then(
      (status) => {
        if (!live) return;
        setSupport(status.support);
        const found = status.lastCheck?.update;
        // An update announced meanwhile is newer news than this answer.
        if (found) setUpdate((current) => current ?? found);
      },
      (reason) => {
        // An ended session is told by its own notice.
        reportFailure("[useAvailableAppUpdate] Failed to read update status:", reason);
      },
    );
    listen<AppUpdateAvailablePayload>(APP_UPDATES_AVAILABLE, ({ payload }) => {
      const incoming = payload?.update;
      if (incoming) setUpdate((current) => mergeAvailableUpdate(current, incoming));
    }).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return { update, support };
}
