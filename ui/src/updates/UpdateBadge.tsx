import { useEffect, useState } from "react";
import { installAppUpdate } from "../bridge/commands";
import { stringErrorOr } from "../bridge/errors";
import { openGlobalSettings } from "../signals/pageSignals";
import { useAvailableAppUpdate } from "./useAvailableAppUpdate";
import "./updates.css";

/** Shown in the fleet's top bar while a newer version is known. */
export function UpdateBadge() {
  const { update } = useAvailableAppUpdate();
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState("");
  const version = update?.version ?? null;
  useEffect(() => {
    setInstalling(false);
    setInstallError("");
  }, [version]);
  if (!update) return null;

  const restart = async () => {
    setInstalling(true);
    setInstallError("");
    try {
      await installAppUpdate(() => {});
      setInstalling(false);
    } catch (reason) {
      setInstallError(stringErrorOr(reason, "Could not install the update."));
      setInstalling(false);
    }
  };

  return (
    <div className="update-badge-group">
      <button
        type="button"
        className="update-badge"
        title={
          update.downloaded
            ? `VEXA v${update.version} is downloaded — restart to install it`
            : `VEXA v${update.version} is available — click for details`
        }
        onClick={() => openGlobalSettings({ tab: "about" })}
      >
        <span className="update-badge-dot" aria-hidden="true" />
        Update available · v{update.version}
      </button>
      {update.downloaded ? (
        <button
          type="button"
          className="btn btn-small btn-primary update-badge-action"
          disabled={installing}
          title={installError || undefined}
          onClick={() => void restart()}
        >
          {installing ? "Restarting..." : installError ? "Install failed - retry" : "Restart to install"}
        </button>
      ) : null}
      {installError ? (
        <span className="visually-hidden" role="alert">
          {installError}
        </span>
      ) : null}
    </div>
  );
}
