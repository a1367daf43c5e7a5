import { useEffect, useRef } from "react";
import { useSessionEnd } from "./sessionEnded";

/** Covers the page once it cannot reach VEXA; nothing behind it works anymore. */
export function SessionEndedNotice() {
  const ended = useSessionEnd();
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (ended) heading.current?.focus();
  }, [ended]);
  if (!ended) return null;
  return (
    <div className="session-ended-backdrop">
      <div className="session-ended" role="alertdialog" aria-modal="true" aria-labelledby="session-ended-title" aria-describedby="session-ended-text">
        <h2 id="session-ended-title" ref={heading} tabIndex={-1}>
          {ended === "no-access" ? "This tab has no access to VEXA" : "This page's session with VEXA has ended"}
        </h2>
        <div id="session-ended-text">
          <p>
            {ended === "no-access"
              ? "This tab was opened without the access key VEXA gives the page it opens, so it cannot reach VEXA. The VEXA page that has the key keeps working."
              : ended === "closed"
                ? "VEXA is not running, so this page cannot reach it."
                : "VEXA was restarted since this page was opened, so this page's address no longer works."}{" "}
            Your workspaces and conversations are safe.
          </p>
          {ended === "no-access" ? (
            <p>
              Use VEXA from its window. If VEXA runs headless, open the address it printed when it started (
              <code>http://127.0.0.1:…/?token=…</code>) in this browser.
            </p>
          ) : (
            <p>
              Open VEXA again from its window. If VEXA runs headless, open the new address it printed when it started (
              <code>http://127.0.0.1:…/?token=…</code>) in this browser.
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
