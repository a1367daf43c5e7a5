import { LAYER_SUBDIALOG, ModalLayer } from "../shared/Modal";

const COMMANDS: [string, string, string?][] = [
  ["/help", "Show this help."],
  ["/compact", "Summarize older conversation history into a compact note to free up context. The recent messages stay verbatim."],
  ["/clear", "Delete the entire conversation history (messages, runs, tool calls). Artifacts, memories and tasks survive. Cannot be undone."],
  ["/settings", "Open the current workspace's settings.", "workspace"],
  ["/fork <prompt>", "Fork the current workspace, switch to it, and optionally start with the prompt.", "workspace"],
  ["!<command>", "Run a command in the integrated terminal (switches to terminal mode). A bare ! just opens the terminal.", "workspace"],
];

const KEYS: [string, string][] = [
  ["Enter", "Send message (queued if the agent is working)"],
  ["Shift+Enter", "New line"],
  ["Ctrl/Cmd+L", "Focus the input"],
  ["Ctrl/Cmd+\\", "Toggle terminal mode"],
  ["Ctrl+Shift+C / V", "Copy / paste in the terminal (Cmd+C/V on macOS)"],
];

export function CommandHelpDialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={onClose} onEscape={onClose} label="Available commands">
      <div className="help-dialog">
        <div className="dialog-header">
          <h2 className="dialog-title">Commands</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <table className="help-table">
          <tbody>
            {COMMANDS.map(([command, description, scope]) => (
              <tr key={command}>
                <td>
                  <code>{command}</code>
                </td>
                <td>{description}</td>
                <td>{scope ? <span className="chip">{scope}</span> : null}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <h3 className="help-subtitle">Keyboard</h3>
        <table className="help-table">
          <tbody>
            {KEYS.map(([keys, description]) => (
              <tr key={keys}>
                <td>
                  <kbd>{keys}</kbd>
                </td>
                <td>{description}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p className="help-hint">Anything that doesn't start with / is sent to the agent.</p>
      </div>
    </ModalLayer>
  );
}
