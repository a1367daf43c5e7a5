import { useEffect, useState } from "react";
import { appVersionDetail, checkForAppUpdate, getAppUpdateStatus, installAppUpdate } from "../bridge/commands";
import { stringErrorOr } from "../bridge/errors";
import type { AppUpdateStatus } from "../bridge/types";
import { CODE_HOST_NAME, LATEST_RELEASE_URL, LICENSE_NAME, REPOSITORY_URL } from "../app/product";
import { openExternalUrl } from "../shared/openExternalUrl";
import { aboutView, describeDownloadEvent } from "../updates/updateModel";
import "../updates/updates.css";
import { reportFailure } from "../layout/sessionEnded";

export function AboutSettings() {
  const [version, setVersion] = useState("");
  const [status, setStatus] = useState<AppUpdateStatus | null>(null);
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState("");

  useEffect(() => {
    let live = true;
    appVersionDetail().then(
      (v) => live && setVersion(v),
      (reason) => reportFailure("[AboutSettings] Failed to read app version:", reason),
    );
    getAppUpdateStatus().then(
      (s) => live && setStatus(s),
      (reason) => live && setError(stringErrorOr(reason, "Failed to read update status.")),
    );
    return () => {
      live = false;
    };
  }, []);

  const view = aboutView(status, { error, installing, progress });

  const check = async () => {
    setChecking(true);
    setError("");
    try {
      const next = await checkForAppUpdate();
      setStatus({ support: next.support, lastCheck: next.lastCheck });
    } catch (reason) {
      setError(stringErrorOr(reason, "Failed to check for updates."));
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    setProgress("Starting download...");
    setError("");
    try {
      await installAppUpdate((event) => setProgress(describeDownloadEvent(event)));
      // The application restarts: installing stays set.
    } catch (reason) {
      setError(stringErrorOr(reason, "Failed to install update."));
      setInstalling(false);
    }
  };

  const update = view.update;
  return (
    <div className="settings-pane about-pane">
      <div className="about-identity">
        <img src="/icon.svg" alt="VEXA logo" className="about-mark" width={64} height={64} />
        <div className="about-heading">
          <h3 className="about-title">VEXA</h3>
          {version ? <div className="about-version">v{version}</div> : null}
        </div>
        <p className="about-tagline">Build, run, and supervise teams of AI agents on your desktop.</p>
        <p className="about-subtitle">Multi-agent orchestration, with MCP-native tools and a local execution sandbox.</p>
        <div className="about-pills">
          <span className="about-pill">macOS · Windows · Linux</span>
          <span className="about-pill">MCP-native</span>
          <span className="about-pill">{LICENSE_NAME}</span>
        </div>
        <button type="button" className="btn about-repo" onClick={() => void openExternalUrl(REPOSITORY_URL)}>
          <svg className="about-host-logo" viewBox="0 0 16 16" width={16} height={16} aria-hidden="true">
            <circle cx="4" cy="3.5" r="1.8" fill="none" stroke="currentColor" strokeWidth="1.4" />
            <circle cx="4" cy="12.5" r="1.8" fill="none" stroke="currentColor" strokeWidth="1.4" />
            <circle cx="12" cy="5.5" r="1.8" fill="none" stroke="currentColor" strokeWidth="1.4" />
            <path d="M4 5.3v5.4M12 7.3c0 3-8 1.5-8 3.4" fill="none" stroke="currentColor" strokeWidth="1.4" />
          </svg>
          {CODE_HOST_NAME}
        </button>
      </div>

      {view.showPanel ? (
        <section className="about-updates" aria-label="Updates">
          <div className="about-updates-head">
            <div>
              <h4 className="about-updates-title">Updates</h4>
              <div className="about-updates-description">{view.description}</div>
            </div>
            <span className={`about-updates-state${view.supported ? " highlighted" : ""}`}>{view.stateLabel}</span>
          </div>
          <p className="about-updates-status" role="status">
            {view.statusLine}
          </p>
          {error ? (
            <p className="about-updates-error" role="alert">
              {error}
            </p>
          ) : null}
          <div className="about-updates-actions">
            <button type="button" className="btn" disabled={checking || !view.canCheck} onClick={() => void check()}>
              {checking ? "Checking..." : "Check for updates"}
            </button>
            {update ? (
              update.installable ? (
                <button type="button" className="btn btn-primary" disabled={installing} onClick={() => void install()}>
                  {installing ? "Installing..." : update.downloaded ? "Restart and update" : "Install and restart"}
                </button>
              ) : (
                <button type="button" className="btn btn-primary" onClick={() => void openExternalUrl(LATEST_RELEASE_URL)}>
                  {view.packageManagerHint ? "Open release notes" : "View release"}
                </button>
              )
            ) : null}
          </div>
        </section>
      ) : null}
    </div>
  );
}
