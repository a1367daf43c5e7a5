import { useEffect, useMemo, useState } from "react";
import { call } from "../bridge/commands";
import { serialSaver, type SystemAppsConfig } from "./applicationsLogic";

interface DetectedApp {
  id: string;
  name: string;
}
interface Detection {
  editors: DetectedApp[];
  terminals: DetectedApp[];
  systemEditorName: string | null;
}

const textOf = (e: unknown, fallback: string) => (typeof e === "string" ? e : e instanceof Error ? e.message : fallback);

export function ApplicationsSettings() {
  const [detected, setDetected] = useState<Detection | null>(null);
  const [settings, setSettings] = useState<SystemAppsConfig | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    Promise.all([call("system_apps_detect", {}), call("get_system_apps_settings", {})])
      .then(([d, s]) => {
        if (!live) return;
        setDetected(d as unknown as Detection);
        setSettings(s as unknown as SystemAppsConfig);
      })
      .catch((e) => live && setError(textOf(e, "Failed to load applications.")));
    return () => {
      live = false;
    };
  }, []);

  const save = useMemo(
    () =>
      serialSaver<SystemAppsConfig>(
        (value) => call("set_system_apps_settings", { settings: value as never }),
        (e) => setError(textOf(e, "Failed to save.")),
      ),
    [],
  );
  const change = (patch: Partial<SystemAppsConfig>) => {
    if (!settings) return;
    const next = { ...settings, ...patch };
    setSettings(next);
    save(next);
  };

  if (error) return <div className="settings-pane"><p className="pane-error" role="alert">{error}</p></div>;
  if (!detected || !settings) return <div className="settings-pane"><p className="pane-note">Detecting applications…</p></div>;
  const nothing = !detected.editors.length && !detected.terminals.length;
  return (
    <div className="settings-pane">
      <h3 className="pane-title">Applications</h3>
      <p className="pane-text">Used by the “open in…” actions on workspace artifacts. Detected from the apps installed on this system.</p>
      {nothing ? (
        <p className="pane-note">
          No known editors or terminals were detected on this system. Install one (e.g. VS Code or Windows Terminal) and reopen Settings, or
          pick “Custom…” below to point at any command.
        </p>
      ) : null}
      <div className="settings-row">
        <div>
          <div className="settings-row-title">Editor</div>
          <div className="settings-row-text">Opens artifact files and workspace folders.</div>
        </div>
        <select
          aria-label="Editor"
          value={settings.editor ?? "system"}
          onChange={(e) => change({ editor: e.target.value === "system" ? null : e.target.value })}
        >
          <option value="system">{detected.systemEditorName ? `System default (${detected.systemEditorName})` : "System default"}</option>
          {detected.editors.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
          <option value="custom">Custom…</option>
        </select>
      </div>
      {settings.editor === "custom" ? (
        <input
          className="settings-input"
          aria-label="Custom editor command"
          placeholder="e.g. code --goto {path}"
          spellCheck={false}
          value={settings.editorCustomCommand ?? ""}
          onChange={(e) => change({ editorCustomCommand: e.target.value })}
        />
      ) : null}
      <div className="settings-row">
        <div>
          <div className="settings-row-title">Terminal</div>
          <div className="settings-row-text">Opens at the workspace folder.</div>
        </div>
        <select
          aria-label="Terminal"
          value={settings.terminal ?? "auto"}
          onChange={(e) => change({ terminal: e.target.value === "auto" ? null : e.target.value })}
        >
          <option value="auto">Automatic</option>
          {detected.terminals.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
          <option value="custom">Custom…</option>
        </select>
      </div>
      {settings.terminal === "custom" ? (
        <input
          className="settings-input"
          aria-label="Custom terminal command"
          placeholder="e.g. kitty --directory {dir}"
          spellCheck={false}
          value={settings.terminalCustomCommand ?? ""}
          onChange={(e) => change({ terminalCustomCommand: e.target.value })}
        />
      ) : null}
    </div>
  );
}
