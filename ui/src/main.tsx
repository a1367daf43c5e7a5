import { createRoot } from "react-dom/client";
import "highlight.js/styles/github.css";
import "./theme/tokens.css";
import "./styles/app.css";
import { App } from "./app/App";
import { connectEvents } from "./bridge/transport";
import { initTheme } from "./theme/theme";
import { startEarlyReads } from "./workspace/workspaceReads";

// The bridge module has taken the launch token already; never leave it in the address bar or history.
function stripLaunchToken(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has("token")) return;
  url.searchParams.delete("token");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}

stripLaunchToken();
initTheme();
connectEvents();
startEarlyReads(window.location.pathname);
createRoot(document.getElementById("root")!).render(<App />);
