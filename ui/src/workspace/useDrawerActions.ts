// Keeps the drawer's calls on the workspace, and which agent removal is under way.
import { useState } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { uploadWorkspaceFile } from "../bridge/transport";
import { hasNativeDialogs, pickBrowserFiles } from "../shared/fileDialogs";

export function useDrawerActions(workspaceId: string, refresh: (showLoading: boolean) => Promise<void>, setError: (error: string) => void) {
  const [agentAction, setAgentAction] = useState("");
  const [agentError, setAgentError] = useState("");

  const removeAgent = async (agentId: string) => {
    setAgentAction(`remove:${agentId}`);
    setAgentError("");
    try {
      await api.workspaceDeleteAgent(workspaceId, agentId);
      await refresh(false);
    } catch (e) {
      setAgentError(errorText(e, "Failed to remove agent."));
    } finally {
      setAgentAction("");
    }
  };

  const openOutside = async (target: "system" | "editor" | "terminal") => {
    try {
      await api.openWorkspacePath(workspaceId, null, target);
    } catch (e) {
      setError(errorText(e, `Failed to open the workspace in the ${target}.`));
    }
  };

  const addFiles = async () => {
    if (!hasNativeDialogs()) {
      // In a browser: its own picker, each file streamed to the workspace in turn.
      const files = await pickBrowserFiles({ multiple: true });
      if (!files.length) return;
      try {
        for (const file of files) await uploadWorkspaceFile(workspaceId, file, file.name);
      } catch (e) {
        setError(errorText(e, "Failed to add files."));
      }
      await refresh(false);
      return;
    }
    try {
      const picked = await api.dialogOpen({ multiple: true, title: "Add files to workspace" });
      const paths = (Array.isArray(picked) ? picked : [picked]).filter((p): p is string => typeof p === "string");
      if (!paths.length) return;
      await api.workspaceImportFiles(workspaceId, paths);
      await refresh(false);
    } catch (e) {
      setError(errorText(e, "Failed to add files."));
    }
  };

  return { agentAction, agentError, removeAgent, openOutside, addFiles };
}
