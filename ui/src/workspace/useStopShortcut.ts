// Ctrl+C anywhere on the page stops the active run, unless a selection or the terminal wants it.
import { useEffect } from "react";
import { isStopShortcut } from "./workspaceModel";

export function useStopShortcut(activeRunId: string | null, stop: (runId: string) => Promise<void>): void {
  useEffect(() => {
    if (!activeRunId) return;
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as Element | null;
      const insideTerminal = !!target?.closest?.("[data-terminal-widget]");
      const selection = window.getSelection()?.toString() ?? "";
      if (!isStopShortcut(e, selection.length > 0, insideTerminal)) return;
      e.preventDefault();
      e.stopPropagation();
      void stop(activeRunId);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [activeRunId, stop]);
}
