// Keeps which drawer panel, file preview and task transcript are open over the workspace body,
// for each workspace while the app runs, and lays the chat column out beside them.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { ShownArtifact, WorkspaceMemory, WorkspaceSnapshot, WorkspaceTask } from "../bridge/types";
import { hasNativeDialogs } from "../shared/fileDialogs";
import { isPreviewableImage } from "./preview/previewModel";
import { useChatInset } from "./useChatInset";
import { choosePanel, emptyPanelState, entryForPath, isUnderPath, type PanelName, type WorkspacePanelState } from "./workspaceModel";
import { reportFailure } from "../layout/sessionEnded";

const panelStates = new Map<string, WorkspacePanelState>();

export interface PanelActions {
  refresh: (showLoading: boolean) => Promise<void>;
  setError: (error: string) => void;
}

export function useWorkspacePanels(workspaceId: string, ownSnapshot: WorkspaceSnapshot | null, { refresh, setError }: PanelActions) {
  const [panels, setPanelsState] = useState<WorkspacePanelState>(() => panelStates.get(workspaceId) ?? emptyPanelState);
  const shown = useRef(workspaceId);
  shown.current = workspaceId;

  const setPanels = useCallback(
    (change: (state: WorkspacePanelState) => WorkspacePanelState) =>
      setPanelsState((state) => {
        const next = change(state);
        panelStates.set(shown.current, next);
        return next;
      }),
    [],
  );
  useEffect(() => setPanelsState(panelStates.get(workspaceId) ?? emptyPanelState), [workspaceId]);

  const [body, setBody] = useState<HTMLDivElement | null>(null);
  const preview = ownSnapshot && panels.activePanel ? panels.previewEntry : null;
  const [previewMaximized, setPreviewMaximized] = useState(false);
  const drawerOpen = !!ownSnapshot && panels.activePanel !== null;
  useChatInset(body, { drawerOpen, sidePanelOpen: !!preview || (drawerOpen && !!panels.viewingTask), maximized: !!preview && previewMaximized });

  const choose = (panel: PanelName | null) => setPanels((state) => choosePanel(state, panel));
  const closePreview = () => setPanels((s) => ({ ...s, previewEntry: null }));
  const closePreviewUnder = (path: string) =>
    setPanels((s) => (s.previewEntry && isUnderPath(s.previewEntry.entry.path, path) ? { ...s, previewEntry: null } : s));
  const previewMemory = (entry: WorkspaceMemory) => setPanels((s) => ({ ...s, previewEntry: { kind: "memory", entry }, viewingTask: null }));
  const navigatePreview = (path: string) => setPanels((s) => ({ ...s, previewEntry: entryForPath(ownSnapshot, path), viewingTask: null }));
  const viewTask = (task: WorkspaceTask) => setPanels((s) => ({ ...s, viewingTask: task, previewEntry: null }));
  const closeTask = () => setPanels((s) => ({ ...s, viewingTask: null }));

  const selectArtifact = async (entry: ShownArtifact) => {
    // In a browser a picture shows in the page's own preview: no desktop app is at hand.
    const inPage = !hasNativeDialogs() && isPreviewableImage(entry.path);
    if (entry.viewer === "external" && !inPage) {
      try {
        await api.openWorkspacePath(workspaceId, entry.relativePath, "system");
      } catch (e) {
        const reason = typeof e === "string" ? ` ${e}` : "";
        setError(`Failed to open ${entry.name} with the system app.${reason}`);
      }
      return;
    }
    setPanels((s) => ({ ...s, previewEntry: { kind: "artifact", entry }, viewingTask: null }));
  };
  const deletePreviewed = async () => {
    const entry = panels.previewEntry?.entry;
    if (!entry) return;
    try {
      await api.workspaceDeletePath(workspaceId, entry.path);
      setPanels((s) => ({ ...s, previewEntry: null }));
      await refresh(false);
    } catch (e) {
      reportFailure("[Workspace] Failed to delete artifact:", e);
      window.alert(`Failed to delete “${entry.name}”: ${errorText(e, "")}`);
    }
  };

  return {
    panels,
    preview,
    previewMaximized,
    setPreviewMaximized,
    /** The ref of the body the panels open over. */
    setBody,
    choose,
    closePreview,
    closePreviewUnder,
    previewMemory,
    navigatePreview,
    viewTask,
    closeTask,
    selectArtifact,
    deletePreviewed,
  };
}
