// Keeps the chat column clear of the panels that open over the right of the workspace body.
import { useLayoutEffect } from "react";
import { workspaceLayout } from "./workspaceModel";

export interface ChatInsetPanels {
  /** The drawer (agents, tasks, memories, artifacts) is open. */
  drawerOpen: boolean;
  /** A panel left of the drawer (file preview, task transcript) is open. */
  sidePanelOpen: boolean;
  /** The side panel was enlarged over the conversation. */
  maximized?: boolean;
}

/**
 * Sets "--chat-inset" and "--side-panel-width" on the body element, and its "data-side"
 * mode, following its width; the chat column and the side panels read them.
 */
export function useChatInset(el: HTMLElement | null, { drawerOpen, sidePanelOpen, maximized = false }: ChatInsetPanels): void {
  useLayoutEffect(() => {
    if (!el) return;
    const apply = () => {
      const style = getComputedStyle(el);
      const content = el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
      const layout = workspaceLayout(el.clientWidth, content, drawerOpen, sidePanelOpen, maximized);
      el.style.setProperty("--chat-inset", `${layout.inset}px`);
      el.style.setProperty("--side-panel-width", `${layout.panelWidth}px`);
      el.dataset.side = layout.mode;
    };
    apply();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(apply);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [el, drawerOpen, sidePanelOpen, maximized]);
}
