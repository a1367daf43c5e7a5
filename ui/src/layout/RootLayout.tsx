import { useEffect } from "react";
import { wrapPageFocus } from "../shared/Modal";
import { APP_WINDOW_AGENT } from "../shared/fileDialogs";
import { Outlet } from "react-router-dom";
import { useAssistantEvents } from "../stores/assistantStore";
import { useResyncAfterReconnect } from "../stores/resync";
import { TerminalEmulatorWrapper } from "../composer/TerminalEmulatorWrapper";
import { PermissionNotificationStack, WorkspaceNotificationStack } from "./NotificationStacks";
import { SessionEndedNotice } from "./SessionEndedNotice";
import { noteCallFailure, useSessionEnded } from "./sessionEnded";
import { watchCallFailures } from "../bridge/transport";

export function RootLayout() {
  useEffect(() => {
    (window as unknown as { hideSplashScreen?: () => void }).hideSplashScreen?.();
  }, []);
  useEffect(() => {
    if (!APP_WINDOW_AGENT.test(navigator.userAgent)) return;
    document.addEventListener("keydown", wrapPageFocus);
    return () => document.removeEventListener("keydown", wrapPageFocus);
  }, []);
  // Every call's failure is looked at, whoever made it: the page says that its session has
  // ended at the first call that finds it so, and takes no more input from then on.
  useEffect(() => watchCallFailures((error) => void noteCallFailure(error)), []);
  useAssistantEvents();
  useResyncAfterReconnect();
  const ended = useSessionEnded();
  return (
    <div className="root-layout">
      {/* In the order Tab walks: the page (top bar, rail, main view), then the composer,
          which floats over the page's foot, then the notices. */}
      <div className="root-layers" inert={ended}>
        <main className="root-content">
          <Outlet />
        </main>
        <TerminalEmulatorWrapper />
        <WorkspaceNotificationStack />
        <PermissionNotificationStack />
      </div>
      <SessionEndedNotice />
    </div>
  );
}
