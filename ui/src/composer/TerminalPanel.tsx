// The slot for a workspace's embedded terminal. The terminal widget itself lives with the terminal
// subsystem; this frame keeps the composer's contract (visibility, full screen, back to chat, exit).
export interface TerminalPanelProps {
  workspaceId: string;
  visible: boolean;
  fullscreen: boolean;
  consumeInitialCommand: () => string | null;
  onToggleFullscreen: () => void;
  onBackToChat: () => void;
  onShellExit: () => void;
}

export function TerminalPanel({ workspaceId, visible, fullscreen, onToggleFullscreen, onBackToChat }: TerminalPanelProps) {
  return (
    <div className={`terminal-panel${fullscreen ? " terminal-fullscreen" : ""}`} hidden={!visible} data-workspace={workspaceId}>
      <div className="terminal-toolbar">
        <button type="button" className="btn btn-small" onClick={onBackToChat}>
          ← Chat
        </button>
        <button type="button" className="btn btn-small" onClick={onToggleFullscreen}>
          {fullscreen ? "Exit full screen" : "Full screen"}
        </button>
      </div>
      <div className="terminal-surface" data-terminal-widget="1" />
    </div>
  );
}
