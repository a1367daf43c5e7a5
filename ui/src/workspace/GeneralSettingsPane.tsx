// The "General" section of the workspace settings: the title, the id to copy and the folder.
import { useEffect, useRef, useState, useLayoutEffect } from "react";
import { workspaceSetTitle } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { WorkspaceSnapshot } from "../bridge/types";
import type { SettingsPaneHandle } from "./settingsPane";
import { ErrorBanner } from "../shared/ErrorBanner";

export function GeneralSettingsPane({
  workspaceId,
  snapshot,
  saving,
  onDirtyChange,
  registerHandle,
}: {
  workspaceId: string;
  snapshot: WorkspaceSnapshot | null;
  saving: boolean;
  onDirtyChange: (dirty: boolean) => void;
  registerHandle: (handle: SettingsPaneHandle | null) => void;
}) {
  const savedTitle = snapshot?.title ?? "";
  const [title, setTitle] = useState(savedTitle);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const timers = useRef<number[]>([]);
  useEffect(() => setTitle(savedTitle), [savedTitle]);
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const dirty = title.trim() !== savedTitle.trim();
  const onDirty = useRef(onDirtyChange);
  onDirty.current = onDirtyChange;
  // Before the next event: a key pressed right after an edit reads the new state.
  useLayoutEffect(() => onDirty.current(dirty), [dirty]);

  useEffect(() => {
    const validate = () => {
      const t = title.trim();
      const e = !t ? "Workspace title cannot be empty." : t.length > 100 ? "Workspace title must be 100 characters or less." : null;
      setError(e);
      return e ? ({ ok: false, error: e } as const) : ({ ok: true } as const);
    };
    registerHandle({
      validate,
      submit: async () => {
        const v = validate();
        if (!v.ok) return v;
        try {
          await workspaceSetTitle(workspaceId, title.trim());
          setError(null);
          return { ok: true };
        } catch (e) {
          const text = errorText(e, "Failed to save title.");
          setError(text);
          return { ok: false, error: text };
        }
      },
    });
  }, [registerHandle, title, workspaceId]);
  useEffect(() => () => registerHandle(null), [registerHandle]);

  const id = snapshot?.workspaceId ?? "";
  const copy = () => {
    void navigator.clipboard?.writeText(id).catch(() => undefined);
    setCopied(true);
    timers.current.push(window.setTimeout(() => setCopied(false), 1200));
  };

  return (
    <div className="settings-pane">
      <h3 className="pane-title">General</h3>
      <p className="pane-text">Workspace identity. The title is what shows up in the Fleet view and on this workspace's page.</p>
      <label className="field">
        <span>
          Title <span className="required">*</span>
        </span>
        <input value={title} maxLength={100} disabled={saving} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <p className="field-hint">
        Workspace ID:{" "}
        {/* Named by the id it shows, so a voice command that reads the id finds it. */}
        <button type="button" className="link-button" disabled={!id} title={copied ? "Copied!" : "Click to copy"} aria-label={`Copy workspace ID ${id}`} onClick={copy}>
          <code>{id}</code>
        </button>
        <span role="status">{copied ? <span className="chip">Copied!</span> : null}</span>
      </p>
      {snapshot?.rootPath ? (
        <p className="field-hint">
          Folder: <code className="workspace-folder-path">{snapshot.rootPath}</code>
        </p>
      ) : null}
      <ErrorBanner error={error} />
    </div>
  );
}
