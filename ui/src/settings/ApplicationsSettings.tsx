import { useEffect, useMemo, useState } from "react";
import { call } from "../bridge/commands";
import { AppPicker, type DetectedApp } from "./AppPicker";
import { serialSaver, type SystemAppsConfig } from "./applicationsLogic";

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
      <AppPicker
        title="Editor"
        text="Opens artifact files and workspace folders."
        apps={detected.editors}
        defaultValue="system"
        defaultLabel={detected.systemEditorName ? `System default (${detected.systemEditorName})` : "System default"}
        value={settings.editor}
        onChange={(editor) => change({ editor })}
        customLabel="Custom editor command"
        customPlaceholder="e.g. code --goto {path}"
        customCommand={settings.editorCustomCommand}
        onCustomCommand={(editorCustomCommand) => change({ editorCustomCommand })}
      />
      <AppPicker
        title="Terminal"
        text="Opens at the workspace folder."
        apps={detected.terminals}
        defaultValue="auto"
        defaultLabel="Automatic"
        value={settings.terminal}
        onChange={(terminal) => change({ terminal })}
        customLabel="Custom terminal command"
        customPlaceholder="e.g. kitty --directory {dir}"
        customCommand={settings.terminalCustomCommand}
        onCustomCommand={(terminalCustomCommand) => change({ terminalCustomCommand })}
      />
    </div>
  );
}
