import { useEffect, useRef, useState } from "react";
import type { McpServerView } from "../bridge/types";
import { transportWord } from "./contextBarLogic";
import { McpServerAvatar } from "./McpServerAvatar";

/** The overlay that attaches and detaches the enabled MCP servers of a workspace. */
export function McpServerSelector({
  servers,
  attachedIds,
  disabledIds,
  onAdd,
  onRemove,
  onClose,
}: {
  servers: McpServerView[];
  attachedIds: string[];
  disabledIds: string[];
  onAdd: (id: string) => Promise<void>;
  onRemove: (id: string) => Promise<void>;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    const frame = requestAnimationFrame(() => ref.current?.querySelector("button")?.focus());
    let armed = false;
    const timer = setTimeout(() => (armed = true), 100);
    const onPointer = (e: MouseEvent) => {
      if (armed && ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (armed && e.key === "Escape") onClose();
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [onClose]);

  const act = async (id: string, action: (id: string) => Promise<void>) => {
    setBusy(id);
    try {
      await action(id);
    } finally {
      setBusy(null);
    }
  };

  return (
    <div ref={ref} className="mcp-selector" role="dialog" aria-label="MCP Servers">
      <div className="mcp-selector-header">
        <strong>MCP Servers</strong>
        <button type="button" className="icon-button" aria-label="Close MCP server selector" onClick={onClose}>
          ×
        </button>
      </div>
      <p className="mcp-selector-text">
        Add MCP servers to this tab. Click an attached MCP badge in the context bar to toggle it on or off.
      </p>
      {servers.length === 0 ? (
        <p className="mcp-selector-empty">No enabled MCP servers are configured in Settings.</p>
      ) : (
        <ul className="mcp-selector-list">
          {servers.map((server) => {
            const attached = attachedIds.includes(server.id);
            const disabled = disabledIds.includes(server.id);
            return (
              <li key={server.id} className="mcp-selector-row">
                <McpServerAvatar server={server} disabled={disabled} />
                <span className="mcp-selector-name">{server.name}</span>
                {attached ? <span className={`chip${disabled ? "" : " chip-active"}`}>{disabled ? "Disabled" : "Active"}</span> : null}
                <span className="mcp-selector-transport">{transportWord(server)}</span>
                <button
                  type="button"
                  className="btn btn-small"
                  disabled={busy === server.id}
                  onClick={() => void act(server.id, attached ? onRemove : onAdd)}
                >
                  {attached ? "Remove" : "Add"}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div className="mcp-selector-footer">
        <span>Attached servers stay on the tab until you remove them here.</span>
        <button type="button" className="btn btn-small" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
