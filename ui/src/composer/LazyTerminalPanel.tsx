// The terminal panel, loaded when a workspace's terminal is first opened: its emulator is a
// large part of the page's code, which a page that shows no terminal need not read first.
import { lazy, Suspense } from "react";
import type { TerminalPanelProps } from "./TerminalPanel";

const Panel = lazy(() => import("./TerminalPanel").then((m) => ({ default: m.TerminalPanel })));

export function LazyTerminalPanel(props: TerminalPanelProps) {
  return (
    <Suspense fallback={null}>
      <Panel {...props} />
    </Suspense>
  );
}
