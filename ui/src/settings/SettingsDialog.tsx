import { useEffect, useState } from "react";
import { LAYER_SETTINGS, ModalLayer } from "../shared/Modal";
import { ApplicationsSettings } from "./ApplicationsSettings";
import { AboutSettings } from "./AboutSettings";
import { AppearanceSettings } from "./AppearanceSettings";
import { AssistantProviderSettings } from "./AssistantProviderSettings";
import { McpServersSettings } from "./McpServersSettings";
import { SkillsSettings } from "./SkillsSettings";

export type SettingsTab = "provider" | "skills" | "mcp_servers" | "applications" | "appearance" | "about";

const TABS: { id: SettingsTab; label: string; icon: string }[] = [
  { id: "provider", label: "AI Provider", icon: "◆" },
  { id: "skills", label: "Skills", icon: "✦" },
  { id: "mcp_servers", label: "MCP Servers", icon: "⛁" },
  { id: "applications", label: "Applications", icon: "▣" },
  { id: "appearance", label: "Appearance", icon: "◐" },
  { id: "about", label: "About", icon: "ℹ" },
];

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
  initialTab?: SettingsTab;
  initialProviderAction?: "new" | null;
  /** An MCP server whose sign-in starts when the MCP Servers tab opens. */
  initialMcpSignIn?: string | null;
}

export function SettingsDialog({ isOpen, onClose, initialTab = "provider", initialProviderAction = null, initialMcpSignIn = null }: SettingsDialogProps) {
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  useEffect(() => {
    if (isOpen) setTab(initialTab);
  }, [isOpen, initialTab]);
  if (!isOpen) return null;
  return (
    <ModalLayer layer={LAYER_SETTINGS} onBackdrop={onClose} onEscape={onClose} className="settings-layer" label="Settings">
      <div className="settings-dialog">
        <div className="dialog-header">
          <h2 className="dialog-title">Settings</h2>
          <button type="button" className="icon-button" title="Close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="settings-body">
          <nav className="settings-sidebar">
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                className={`settings-tab${t.id === tab ? " active" : ""}`}
                aria-current={t.id === tab ? "page" : undefined}
                onClick={() => setTab(t.id)}
              >
                <span className="settings-tab-icon" aria-hidden="true">
                  {t.icon}
                </span>
                <span className="settings-tab-label">{t.label}</span>
              </button>
            ))}
          </nav>
          <div className="settings-content">
            {tab === "provider" ? <AssistantProviderSettings initialAction={initialProviderAction} /> : null}
            {tab === "appearance" ? <AppearanceSettings /> : null}
            {tab === "skills" ? <SkillsSettings /> : null}
            {tab === "mcp_servers" ? <McpServersSettings signInServerId={initialMcpSignIn} /> : null}
            {tab === "about" ? <AboutSettings /> : null}
            {tab === "applications" ? <ApplicationsSettings /> : null}
            {tab !== "provider" && tab !== "appearance" && tab !== "skills" && tab !== "mcp_servers" && tab !== "about" && tab !== "applications" ? (
              <div className="settings-pane-slot" data-pane={tab} />
            ) : null}
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
