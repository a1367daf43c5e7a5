import { useEffect, useRef } from "react";
import { useSessionEnded } from "./sessionEnded";

/** Covers the page once its session with VEXA has ended; nothing behind it works anymore. */
export function SessionEndedNotice() {
  const ended = useSessionEnded();
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (ended) heading.current?.focus();
  }, [ended]);
  if (!ended) return null;
  return (
    <div className="session-ended-backdrop">
      <div className="session-ended" role="alertdialog" aria-modal="true" aria-labelledby="session-ended-title" aria-describedby="session-ended-text">
        <h2 id="session-ended-title" ref={heading} tabIndex={-1}>
          This page's session with VEXA has ended
        </h2>
        <div id="session-ended-text">
          <p>VEXA was restarted or closed, so this page can no longer reach it. Your workspaces and conversations are safe.</p>
          <p>
            Open VEXA again from its window. If VEXA runs headless, open the new address it printed when it started (
            <code>http://127.0.0.1:…/?token=…</code>) in this browser.
          </p>
        </div>
      </div>
    </div>
  );
}
