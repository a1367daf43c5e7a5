import { useEffect, useState } from "react";
import type { McpServerView } from "../bridge/types";
import { serverFavicon, serverInitials } from "./contextBarLogic";

/** The favicon of an HTTP server's origin, else a tile with the server's initials. */
export function McpServerAvatar({ server, disabled = false }: { server: McpServerView; disabled?: boolean }) {
  const favicon = serverFavicon(server);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [favicon]);
  if (favicon && !failed)
    return <img className="mcp-avatar" src={favicon} alt="" width={16} height={16} onError={() => setFailed(true)} />;
  return <span className={`mcp-avatar mcp-avatar-tile${disabled ? " dimmed" : ""}`}>{serverInitials(server)}</span>;
}
