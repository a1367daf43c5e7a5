import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { noteCallFailure } from "../layout/sessionEnded";
import { mostRecentWorkspace } from "./fleetModel";
import { PlusGlyph } from "../shared/PlusGlyph";
import { ErrorBanner } from "../shared/ErrorBanner";

export function FleetHome() {
  const navigate = useNavigate();
  const [state, setState] = useState<"loading" | "empty" | "error">("loading");
  const [failure, setFailure] = useState("");
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState("");

  useEffect(() => {
    let live = true;
    api.workspaceList().then(
      (list) => {
        if (!live) return;
        const best = mostRecentWorkspace(list ?? []);
        if (best) navigate(`/workspace/${encodeURIComponent(best.id)}`, { replace: true });
        else setState("empty");
      },
      (e) => {
        // An ended session is told by its own notice; nothing here reads as lost data.
        if (!live || noteCallFailure(e)) return;
        setFailure(errorText(e, "Failed to load workspaces."));
        setState("error");
      },
    );
    return () => {
      live = false;
    };
  }, [navigate]);

  const create = async () => {
    if (creating) return;
    setCreating(true);
    setCreateError("");
    try {
      const id = await api.workspaceCreate();
      navigate(`/workspace/${encodeURIComponent(id)}`, { replace: true });
    } catch (e) {
      setCreateError(errorText(e, "Failed to create workspace."));
      setCreating(false);
    }
  };

  if (state === "loading") return <div className="page-note">Loading workspaces…</div>;
  if (state === "error") return <div className="page-note page-error">{failure}</div>;
  return (
    <div className="empty-state">
      <h2>No workspaces yet</h2>
      <p>Create your first workspace to start working with an agent.</p>
      <button type="button" className="btn btn-primary" disabled={creating} onClick={() => void create()}>
        {creating ? (
          "Creating…"
        ) : (
          <>
            <PlusGlyph /> New workspace
          </>
        )}
      </button>
      <ErrorBanner error={createError} />
    </div>
  );
}
