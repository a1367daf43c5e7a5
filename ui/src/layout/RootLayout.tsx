import { useEffect } from "react";
import { Outlet } from "react-router-dom";
import { useAssistantEvents } from "../stores/assistantStore";
import { useResyncAfterReconnect } from "../stores/resync";
import { TerminalEmulatorWrapper } from "../composer/TerminalEmulatorWrapper";
import { PermissionNotificationStack, WorkspaceNotificationStack } from "./NotificationStacks";

export function RootLayout() {
  useEffect(() => {
    (window as unknown as { hideSplashScreen?: () => void }).hideSplashScreen?.();
  }, []);
  useAssistantEvents();
  useResyncAfterReconnect();
  return (
    <div className="root-layout">
      <WorkspaceNotificationStack />
      <PermissionNotificationStack />
      <TerminalEmulatorWrapper />
      <main className="root-content">
        <Outlet />
      </main>
    </div>
  );
}
