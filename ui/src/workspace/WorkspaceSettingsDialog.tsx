// Frame of the workspace settings dialog; its panes (general, schedule, agents) slot in here.
import type { WorkspaceSnapshot } from "../bridge/types";
import { LAYER_SUBDIALOG, ModalLayer } from "../shared/Modal";

export type SettingsSelection = { kind: "general" } | { kind: "schedule" } | { kind: "agent"; agentId: string | null };

export interface WorkspaceSettingsDialogProps {
  isOpen: boolean;
  workspaceId: string | null;
  snapshot: WorkspaceSnapshot | null;
  initialSelection: SettingsSelection;
  onClose: () => void;
  onChanged: () => void;
}

export function WorkspaceSettingsDialog({ isOpen, snapshot, workspaceId, initialSelection, onClose }: WorkspaceSettingsDialogProps) {
  if (!isOpen) return null;
  return (
    <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={onClose} onEscape={onClose} label="Workspace settings">
      <div className="workspace-settings" data-selection={initialSelection.kind}>
        <div className="dialog-header">
          <h2 className="dialog-title">{snapshot?.title || workspaceId || "Workspace"}</h2>
          <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="workspace-settings-body" />
      </div>
    </ModalLayer>
  );
}
