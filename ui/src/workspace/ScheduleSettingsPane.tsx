// The "Schedule" section of the workspace settings: a working copy of the schedule saved
// with the dialog, a preview of cron runs, and pause, resume and run now on the saved one.
import { useCallback, useEffect, useRef, useState, useLayoutEffect } from "react";
import {
  workspaceHostTimezone,
  workspacePreviewSchedule,
  workspaceRunNow,
  workspaceSetSchedule,
  workspaceSetSchedulePaused,
} from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { WorkspaceSnapshot } from "../bridge/types";
import { IntervalPicker } from "./IntervalPicker";
import {
  cronQuickPatterns,
  formatRunCountdown,
  formatRunTime,
  intervalHint,
  normalizeScheduleKind,
  previewErrorText,
  sameKind,
  scheduledRunsHaveConnection,
  validateSchedule,
  type WorkingKind,
} from "./scheduleLogic";
import type { SettingsPaneHandle } from "./settingsPane";
import { ErrorBanner } from "../shared/ErrorBanner";

export function ScheduleSettingsPane({
  workspaceId,
  snapshot,
  saving,
  onDirtyChange,
  onSnapshotRefresh,
  registerHandle,
  onBlockedChange,
  mainConnectionIds = null,
  providerConnections = null,
}: {
  workspaceId: string;
  snapshot: WorkspaceSnapshot | null;
  saving: boolean;
  onDirtyChange: (dirty: boolean) => void;
  onSnapshotRefresh: () => void | Promise<void>;
  registerHandle: (handle: SettingsPaneHandle | null) => void;
  /** True while the working copy cannot be saved (its cron pattern fails the preview). */
  onBlockedChange?: (blocked: boolean) => void;
  /** The main agent's connections as edited in the same dialog; null: as saved. */
  mainConnectionIds?: string[] | null;
  /** The configured connections; null until they have loaded. */
  providerConnections?: { id: string; enabled: boolean }[] | null;
}) {
  const savedEnabled = snapshot?.scheduleEnabled ?? false;
  // The scheduled runs use the main agent's own connections, not the composer's choice.
  const mainAgent = snapshot?.assignedAgents?.find((a) => a.isDefault);
  const noConnection =
    !!mainAgent && scheduledRunsHaveConnection(mainConnectionIds ?? mainAgent.providerConnectionIds ?? [], providerConnections) === false;
  const savedKind = snapshot?.scheduleKind ?? null;
  const savedKey = JSON.stringify([savedEnabled, savedKind]);
  const [enabled, setEnabled] = useState(savedEnabled);
  const [kind, setKind] = useState<WorkingKind>(() => normalizeScheduleKind(savedKind));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [preview, setPreview] = useState<number[]>([]);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [hostTimezone, setHostTimezone] = useState("UTC");
  const mounted = useRef(true);
  const previewSeq = useRef(0);

  useEffect(() => {
    mounted.current = true;
    workspaceHostTimezone()
      .then((tz) => {
        if (mounted.current && typeof tz === "string" && tz) setHostTimezone(tz);
      })
      .catch(() => {
        const tz = Intl.DateTimeFormat().resolvedOptions().timeZone;
        if (mounted.current && tz) setHostTimezone(tz);
      });
    return () => {
      mounted.current = false;
    };
  }, []);

  // A reloaded snapshot resets the working copy.
  useEffect(() => {
    setEnabled(savedEnabled);
    setKind(normalizeScheduleKind(savedKind));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [savedKey]);

  useEffect(() => {
    const seq = ++previewSeq.current;
    if (!enabled || kind.type !== "cron" || !kind.expression.trim() || !kind.timezone.trim()) {
      setPreview([]);
      setPreviewError(null);
      return;
    }
    workspacePreviewSchedule({ type: "cron", expression: kind.expression.trim(), timezone: kind.timezone.trim() }, 3)
      .then((runs) => {
        if (!mounted.current || seq !== previewSeq.current) return;
        setPreview(Array.isArray(runs) ? runs : []);
        setPreviewError(null);
      })
      .catch((e) => {
        if (!mounted.current || seq !== previewSeq.current) return;
        setPreview([]);
        setPreviewError(previewErrorText(e, kind.expression));
      });
  }, [enabled, kind]);

  const dirty = enabled !== savedEnabled || !sameKind(kind, normalizeScheduleKind(savedKind));
  const onDirty = useRef(onDirtyChange);
  onDirty.current = onDirtyChange;
  // Before the next event: a key pressed right after an edit reads the new state.
  useLayoutEffect(() => onDirty.current(dirty), [dirty]);

  // A cron pattern the preview refuses is not saved.
  const blocked = enabled && kind.type === "cron" && !!previewError;
  const onBlocked = useRef(onBlockedChange);
  onBlocked.current = onBlockedChange;
  useEffect(() => onBlocked.current?.(blocked), [blocked]);
  useEffect(() => () => onBlocked.current?.(false), []);

  const validate = useCallback((): ReturnType<typeof validateSchedule> => {
    const v: ReturnType<typeof validateSchedule> = blocked && previewError ? { ok: false, error: previewError } : validateSchedule(enabled, kind);
    setError(v.ok ? null : v.error);
    return v;
  }, [enabled, kind, blocked, previewError]);

  useEffect(() => {
    registerHandle({
      validate: () => {
        const v = validate();
        return v.ok ? { ok: true } : { ok: false, error: v.error };
      },
      submit: async () => {
        const v = validate();
        if (!v.ok) return { ok: false, error: v.error };
        try {
          await workspaceSetSchedule(workspaceId, v.payload);
          setError(null);
          return { ok: true };
        } catch (e) {
          const text = errorText(e, "Failed to save schedule.");
          setError(text);
          return { ok: false, error: text };
        }
      },
    });
  }, [registerHandle, validate, workspaceId]);
  useEffect(() => () => registerHandle(null), [registerHandle]);

  const act = async (call: () => Promise<unknown>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await call();
      await onSnapshotRefresh();
    } catch (e) {
      setError(errorText(e, fallback));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const locked = busy || saving;
  const off = locked || !enabled;
  const paused = snapshot?.schedulePaused ?? false;

  // Each type keeps what was chosen in it while the other is looked at.
  const otherKinds = useRef<{ interval?: WorkingKind; cron?: WorkingKind }>({});
  useEffect(() => {
    otherKinds.current = {};
  }, [savedKey]);
  const chooseType = (type: "interval" | "cron") => {
    if (type === kind.type) return;
    otherKinds.current[kind.type] = kind;
    const kept = otherKinds.current[type];
    setKind(
      kept ?? (type === "cron" ? { type: "cron", expression: "0 * * * *", timezone: hostTimezone || "UTC" } : { type: "interval", intervalMinutes: 30 }),
    );
  };

  return (
    <div className="settings-pane schedule-pane">
      <h3 className="pane-title">Schedule</h3>
      <p className="pane-text">
        When enabled, the main agent runs on the chosen schedule. Sub-agents are invoked on demand by the main agent — they don't
        have their own schedules.
      </p>
      <label className="field field-check">
        <input type="checkbox" role="switch" checked={enabled} disabled={locked} onChange={(e) => setEnabled(e.target.checked)} />
        <span>Run on a recurring schedule</span>
      </label>
      {enabled && noConnection ? (
        <div className="banner banner-warning" role="status">
          The main agent has no provider connection, so its scheduled runs cannot start. Choose one under Agents › Main ›
          Provider connections.
        </div>
      ) : null}
      <div className="field">
        <span>Schedule type</span>
        <div role="tablist" aria-label="Schedule type" className="segmented">
          {(["interval", "cron"] as const).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={kind.type === t}
              className={`btn${kind.type === t ? " selected" : ""}`}
              disabled={off}
              onClick={() => chooseType(t)}
            >
              {t === "interval" ? "Interval" : "Cron"}
            </button>
          ))}
        </div>
      </div>
      {kind.type === "interval" ? (
        <div className="schedule-card">
          <label className="field" htmlFor="schedule-interval">
            <span>Interval</span>
          </label>
          <IntervalPicker id="schedule-interval" value={kind.intervalMinutes} disabled={off} onChange={(m) => setKind({ type: "interval", intervalMinutes: m })} />
          <p className="field-hint">
            {enabled ? intervalHint(kind.intervalMinutes) : "Stored for later if you re-enable scheduling."}
          </p>
        </div>
      ) : (
        <div className="schedule-card">
          <div className="field">
            <span>Quick patterns</span>
            <div className="chip-row">
              {cronQuickPatterns.map((p) => (
                <button
                  key={p.expression}
                  type="button"
                  title={p.expression}
                  className={`chip-button${kind.expression === p.expression ? " selected" : ""}`}
                  disabled={off}
                  onClick={() => setKind({ ...kind, expression: p.expression })}
                >
                  {p.label}
                </button>
              ))}
            </div>
          </div>
          <label className="field">
            <span>Cron expression</span>
            <input
              className="mono"
              placeholder="0 9 * * mon-fri"
              spellCheck={false}
              autoCorrect="off"
              autoCapitalize="off"
              value={kind.expression}
              disabled={off}
              onChange={(e) => setKind({ ...kind, expression: e.target.value })}
            />
            <span className="field-hint">5 fields: minute · hour · day-of-month · month · day-of-week</span>
          </label>
          <label className="field">
            <span>Timezone</span>
            <input
              placeholder="America/New_York"
              spellCheck={false}
              autoCorrect="off"
              autoCapitalize="off"
              value={kind.timezone}
              disabled={off}
              onChange={(e) => setKind({ ...kind, timezone: e.target.value })}
            />
            <span className="field-hint">IANA timezone name.</span>
          </label>
          {kind.timezone !== hostTimezone ? (
            <button type="button" className="link-button" disabled={off} onClick={() => setKind({ ...kind, timezone: hostTimezone })}>
              Use system timezone ({hostTimezone})
            </button>
          ) : null}
          <div className="field" aria-label="Next runs">
            <span>Next runs</span>
            {previewError ? (
              <div className="banner banner-error" role="alert">
                {previewError}
              </div>
            ) : preview.length === 0 ? (
              <span className="field-hint">Enter a valid expression and timezone to preview upcoming runs.</span>
            ) : (
              <ul className="schedule-preview">
                {preview.map((t) => {
                  const countdown = formatRunCountdown(t);
                  return (
                    <li key={t}>
                      {formatRunTime(t)}
                      {countdown ? <span className="field-hint"> {countdown}</span> : null}
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        </div>
      )}
      {savedEnabled ? (
        <div className="schedule-status">
          <span className={`chip ${paused ? "chip-queued" : "chip-active"}`}>● {paused ? "Paused" : "Running"}</span>
          <button
            type="button"
            className="btn"
            disabled={locked}
            onClick={() => void act(() => workspaceSetSchedulePaused(workspaceId, !paused), "Failed to update pause state.")}
          >
            {paused ? "Resume" : "Pause"}
          </button>
        </div>
      ) : null}
      <ErrorBanner error={error} />
      {savedEnabled && !paused ? (
        <button type="button" className="btn" disabled={locked} onClick={() => void act(() => workspaceRunNow(workspaceId), "Failed to trigger run.")}>
          Run now
        </button>
      ) : null}
    </div>
  );
}
