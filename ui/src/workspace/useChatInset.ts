// Keeps the chat column clear of the panels that open over the right of the workspace body.
import { useLayoutEffect } from "react";
import { effectiveChatInset } from "./workspaceModel";

export interface ChatInsetPanels {
  /** The drawer (agents, tasks, memories, artifacts) is open. */
  drawerOpen: boolean;
  /** A panel left of the drawer (file preview, task transcript) is open. */
  sidePanelOpen: boolean;
}

/** Sets "--chat-inset" on the body element, following its width; the chat column reads it. */
export function useChatInset(el: HTMLElement | null, { drawerOpen, sidePanelOpen }: ChatInsetPanels): void {
  useLayoutEffect(() => {
    if (!el) return;
    const apply = () => {
      const style = getComputedStyle(el);
      const content = el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
      el.style.setProperty("--chat-inset", `${effectiveChatInset(el.clientWidth, content, drawerOpen, sidePanelOpen)}px`);
    };
    apply();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(apply);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [el, drawerOpen, sidePanelOpen]);
}
