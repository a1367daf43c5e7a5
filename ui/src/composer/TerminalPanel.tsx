// One workspace's embedded shell: a terminal widget on a native terminal session whose
// output arrives on the panel's own channel. Opened at mount, closed at unmount; hiding
// the panel leaves the shell running.
import { useEffect, useLayoutEffect, useRef } from "react";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { call } from "../bridge/commands";
import { Channel } from "../bridge/transport";
import type { TerminalEvent } from "../bridge/types";
import { errorOf } from "./composerLogic";
import { OrderedWriter, PanelSession, shouldUseGpuRenderer } from "./terminalLogic";

export interface TerminalPanelProps {
  workspaceId: string;
  visible: boolean;
  fullscreen: boolean;
  consumeInitialCommand: () => string | null;
  onToggleFullscreen: () => void;
  onBackToChat: () => void;
  onShellExit: () => void;
}

const SETTINGS = {
  fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
  fontSize: 13,
  scrollback: 8000,
  cursorBlink: true,
  theme: { background: "#0b0e14", foreground: "#cbd5e1", cursor: "#7ee787" },
};

interface Mounted {
  term: Terminal;
  fit: FitAddon;
  session: PanelSession;
  fitAndResize: () => void;
}

function addGpuRenderer(term: Terminal): void {
  if (!shouldUseGpuRenderer()) return;
  import("@xterm/addon-webgl")
    .then(({ WebglAddon }) => {
      const addon = new WebglAddon();
      addon.onContextLoss(() => addon.dispose());
      term.loadAddon(addon);
    })
    .catch(() => {
      // The default renderer stays.
    });
}

export function TerminalPanel(props: TerminalPanelProps) {
  const { workspaceId, visible, fullscreen } = props;
  const areaRef = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const mounted = useRef<Mounted | null>(null);

  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const term = new Terminal(SETTINGS);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(area);
    addGpuRenderer(term);

    const writer = new OrderedWriter((data) => {
      const id = session.sessionId;
      return id ? call("terminal_write", { sessionId: id, data }) : Promise.resolve();
    });
    const session = new PanelSession({
      print: (data) => term.write(data),
      input: (data) => writer.write(data),
      consumeInitialCommand: () => latest.current.consumeInitialCommand(),
      onShellExit: () => latest.current.onShellExit(),
    });
    const resize = (cols: number, rows: number) => {
      if (session.sessionId) void call("terminal_resize", { sessionId: session.sessionId, cols, rows }).catch(() => {});
    };
    const fitAndResize = () => {
      try {
        fit.fit();
      } catch {
        return;
      }
      resize(term.cols, term.rows);
    };
    mounted.current = { term, fit, session, fitAndResize };

    try {
      fit.fit();
    } catch {
      // An area without a size yet; the size watchers fit it later.
    }
    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown") return true;
      const key = e.key.toLowerCase();
      const copy = (e.ctrlKey && e.shiftKey && key === "c") || (e.metaKey && key === "c");
      const paste = (e.ctrlKey && e.shiftKey && key === "v") || (e.metaKey && key === "v");
      if (copy) {
        if (!term.hasSelection()) return true;
        e.preventDefault();
        void navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
        return false;
      }
      if (paste) {
        e.preventDefault();
        void navigator.clipboard
          ?.readText()
          .then((text) => text && term.paste(text))
          .catch(() => {});
        return false;
      }
      return true;
    });
    const channel = new Channel<TerminalEvent>((message) => session.onMessage(message));

    const subscriptions: { dispose(): void }[] = [];
    call("terminal_open", { workspaceId, cwd: null, cols: term.cols, rows: term.rows, onEvent: channel }).then(
      (id) => {
        if (!session.opened(id)) {
          void call("terminal_close", { sessionId: id }).catch(() => {});
          return;
        }
        term.focus();
        subscriptions.push(term.onData((data) => writer.write(data)));
        subscriptions.push(term.onResize(({ cols, rows }) => resize(cols, rows)));
        fitAndResize();
      },
      (error) => session.openFailed(errorOf(error, "Failed to open terminal.")),
    );

    window.addEventListener("resize", fitAndResize);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => fitAndResize());
    observer?.observe(area);

    return () => {
      session.disposed = true;
      window.removeEventListener("resize", fitAndResize);
      observer?.disconnect();
      subscriptions.forEach((s) => s.dispose());
      mounted.current = null;
      channel.close();
      if (session.sessionId) void call("terminal_close", { sessionId: session.sessionId }).catch(() => {});
      term.dispose();
    };
  }, [workspaceId]);

  // Shown again: focus at once, so the keys typed right after the shortcut reach the shell,
  // then refit and run a command handed over meanwhile once laid out.
  useLayoutEffect(() => {
    if (!visible) return;
    mounted.current?.term.focus();
    const frame = requestAnimationFrame(() => {
      const m = mounted.current;
      if (!m) return;
      m.fitAndResize();
      m.term.focus();
      if (m.session.ready) m.session.takeInitialCommand();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);

  // The area changes size with full screen: refit once it has settled.
  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => mounted.current?.fitAndResize());
    const timer = setTimeout(() => mounted.current?.fitAndResize(), 320);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [visible, fullscreen]);

  return (
    <div className={`terminal-panel${fullscreen ? " terminal-fullscreen" : ""}`} hidden={!visible} data-workspace={workspaceId}>
      {/* A bar of its own above the terminal: the buttons never cover its first line. */}
      <div className="terminal-buttons">
        <button
          type="button"
          className="terminal-button"
          title={fullscreen ? "Exit fullscreen (Ctrl+Shift+Enter)" : "Fullscreen (Ctrl+Shift+Enter)"}
          aria-label={fullscreen ? "Exit fullscreen" : "Fullscreen"}
          onClick={() => latest.current.onToggleFullscreen()}
        >
          {fullscreen ? "⤡" : "⤢"}
        </button>
        <button
          type="button"
          className="terminal-button"
          title="Back to chat (Ctrl+\)"
          aria-label="Back to chat"
          onClick={() => latest.current.onBackToChat()}
        >
          Chat ⌄
        </button>
      </div>
      <div className="terminal-area" ref={areaRef} />
    </div>
  );
}
