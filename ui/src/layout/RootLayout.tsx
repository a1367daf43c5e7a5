import { useEffect } from "react";
import { Outlet } from "react-router-dom";
import { useAssistantEvents } from "../stores/assistantStore";
import { useResyncAfterReconnect } from "../stores/resync";
import { TerminalEmulatorWrapper } from "../composer/TerminalEmulatorWrapper";
import { PermissionNotificationStack, WorkspaceNotificationStack } from "./NotificationStacks";
import { SessionEndedNotice } from "./SessionEndedNotice";
import { useSessionEnded } from "./sessionEnded";

export function RootLayout() {
  useEffect(() => {
    (window as unknown as { hideSplashScreen?: () => void }).hideSplashScreen?.();
  }, []);
  useAssistantEvents();
  useResyncAfterReconnect();
  const ended = useSessionEnded();
  return (
    <div className="root-layout">
      <div className="root-layers" inert={ended}>
        <WorkspaceNotificationStack />
        <PermissionNotificationStack />
        <TerminalEmulatorWrapper />
        <main className="root-content">
          <Outlet />
        </main>
      </div>
      <SessionEndedNotice />
    </div>
  );
}
