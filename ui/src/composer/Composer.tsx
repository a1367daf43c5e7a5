import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import type { ImagePart } from "../bridge/types";
import { dispatchWorkspaceUiCommand, requestChatScrollToBottom } from "../signals/pageSignals";
import { hasNativeDialogs, pickBrowserFiles } from "../shared/fileDialogs";
import { CommandHelpDialog } from "./CommandHelpDialog";
import { LazyTerminalPanel as TerminalPanel } from "./LazyTerminalPanel";
import { pageList } from "../virtual/MeasuredVirtualList";
import {
  appendOutput,
  clampInputHeight,
  expandsOutput,
  parseSubmission,
  type OutputMessage,
  type OutputType,
  type RouteFacts,
} from "./composerLogic";

export interface ComposerCallbacks {
  // `ended`: the page's session with VEXA has ended; its notice says so, the composer nothing.
  onSendToChat?: (text: string, images: ImagePart[]) => Promise<{ error?: string; ended?: boolean }>;
  onAgentCommand?: (line: string) => Promise<{ error?: string; ended?: boolean; message?: string }>;
  onAttachImage?: (file: File) => Promise<{ error?: string; ended?: boolean; part?: ImagePart }>;
  onPickImage?: () => Promise<{ error?: string; ended?: boolean; part?: ImagePart } | undefined>;
  onReadClipboardImage?: () => Promise<File | null | undefined>;
}

export interface ComposerProps extends ComposerCallbacks {
  route: RouteFacts;
  agentWorking?: boolean;
  recoverablePrompt?: string;
  onRecoverablePromptConsumed?: () => void;
  contextBar?: React.ReactNode;
  /** A line about work under way that is not a run (a compaction), above the input. */
  status?: React.ReactNode;
  /** Nothing to talk to here (the workspace at the address does not exist). */
  hidden?: boolean;
}

interface Attachment {
  part: ImagePart;
  previewUrl: string;
}

const COLLAPSE_MS = 10000;
// The image store's limit and the types it takes.
const MAX_IMAGE_BYTES = 10_000_000;
const BROWSER_IMAGE_TYPES = "image/png,image/jpeg,image/gif,image/webp";

/**
 * PageUp and PageDown typed in the composer page through the conversation above it, as
 * they would with the focus there, unless the composer's own text is taller than the field
 * (the keys then move through that text). Whether the key was taken.
 */
function pagesConversation(e: KeyboardEvent<HTMLTextAreaElement>): boolean {
  if ((e.key !== "PageUp" && e.key !== "PageDown") || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return false;
  const field = e.currentTarget;
  if (field.scrollHeight > field.clientHeight + 1) return false;
  return pageList(document.querySelector(".chat-area .transcript"), e.key === "PageUp" ? -1 : 1);
}

export function Composer(props: ComposerProps) {
  const { route, agentWorking = false, recoverablePrompt = "", onRecoverablePromptConsumed } = props;
  const workspaceKey = route.workspaceId ?? "";
  const [input, setInput] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attaching, setAttaching] = useState(false);
  const [output, setOutput] = useState<OutputMessage[]>([]);
  const [expanded, setExpanded] = useState(true);
  const [hovered, setHovered] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [terminalMode, setTerminalMode] = useState(false);
  const [terminalWorkspaces, setTerminalWorkspaces] = useState<string[]>([]);
  const [fullscreen, setFullscreen] = useState<string[]>([]);
  const pendingCommand = useRef<string | null>(null);
  const memory = useRef({ text: new Map<string, string>(), terminal: new Map<string, boolean>() });
  const lastRecoverable = useRef("");
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const rootRef = useRef<HTMLElement>(null);
  const outputRef = useRef<HTMLDivElement>(null);
  const collapseTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const attachmentsRef = useRef(attachments);
  attachmentsRef.current = attachments;

  const terminalVisible = terminalMode && route.workspaceReady && terminalWorkspaces.includes(workspaceKey);
  const isFullscreen = terminalVisible && fullscreen.includes(workspaceKey);

  const restartCollapse = useCallback(() => {
    if (collapseTimer.current) clearTimeout(collapseTimer.current);
    collapseTimer.current = setTimeout(() => setExpanded(false), COLLAPSE_MS);
  }, []);

  // The timer stays stopped while the pointer is over the output area.
  const hoveredRef = useRef(false);
  hoveredRef.current = hovered;
  const show = useCallback(
    (text: string, type: OutputType) => {
      setOutput((list) => appendOutput(list, text, type));
      if (expandsOutput(type)) {
        setExpanded(true);
        if (!hoveredRef.current) restartCollapse();
      }
    },
    [restartCollapse],
  );

  useEffect(() => {
    if (expanded && !hovered && output.length) restartCollapse();
    if (outputRef.current) outputRef.current.scrollTop = outputRef.current.scrollHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [output.length]);

  useEffect(() => () => {
    if (collapseTimer.current) clearTimeout(collapseTimer.current);
    attachmentsRef.current.forEach((a) => a.previewUrl && URL.revokeObjectURL(a.previewUrl));
  }, []);

  // Per-workspace unsent text and terminal flag.
  const previousKey = useRef(workspaceKey);
  const inputValue = useRef(input);
  inputValue.current = input;
  const terminalValue = useRef(terminalMode);
  terminalValue.current = terminalMode;
  useEffect(() => {
    if (previousKey.current === workspaceKey) return;
    memory.current.text.set(previousKey.current, inputValue.current);
    memory.current.terminal.set(previousKey.current, terminalValue.current);
    previousKey.current = workspaceKey;
    setInput(memory.current.text.get(workspaceKey) ?? "");
    setTerminalMode(memory.current.terminal.get(workspaceKey) ?? false);
    setAttachments((list) => {
      list.forEach((a) => a.previewUrl && URL.revokeObjectURL(a.previewUrl));
      return [];
    });
  }, [workspaceKey]);

  useEffect(() => {
    if (!recoverablePrompt) {
      lastRecoverable.current = "";
      return;
    }
    if (recoverablePrompt === lastRecoverable.current) return;
    lastRecoverable.current = recoverablePrompt;
    // Unsent text stays; a prompt given back after it is added below it, not dropped.
    setInput((current) => {
      if (!current.trim()) return recoverablePrompt;
      if (current.trim() === recoverablePrompt.trim()) return current;
      return `${current.trimEnd()}\n\n${recoverablePrompt}`;
    });
    onRecoverablePromptConsumed?.();
  }, [recoverablePrompt, onRecoverablePromptConsumed]);

  const measureRef = useRef<HTMLDivElement>(null);
  const placeholder = agentWorking
    ? "Agent is working — Enter queues a follow-up message..."
    : route.inWorkspaceRoute
      ? "Message this workspace…  (!cmd runs a terminal command)"
      : "Open a workspace to chat, or run a /command (/help)...";

  // The input grows with its text, and while empty with its placeholder, which wraps in
  // narrow windows instead of being cut.
  const fitInput = useCallback(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = "20px";
    let content = el.scrollHeight;
    const mirror = measureRef.current;
    if (!el.value && mirror) {
      mirror.style.width = `${el.clientWidth}px`;
      content = Math.max(content, mirror.scrollHeight);
    }
    el.style.height = `${clampInputHeight(content)}px`;
    el.style.overflowY = content > 150 ? "auto" : "hidden";
  }, []);
  useLayoutEffect(fitInput, [input, placeholder, fitInput]);
  useLayoutEffect(() => {
    const el = inputRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fitInput();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [fitInput]);

  useEffect(() => inputRef.current?.focus(), []);

  // The composer's height, for pages that leave room for it.
  useLayoutEffect(() => {
    const el = rootRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const publish = () => document.documentElement.style.setProperty("--terminal-height", `${el.offsetHeight}px`);
    publish();
    const observer = new ResizeObserver(publish);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const enterTerminal = useCallback(() => {
    if (!route.workspaceReady) return;
    setTerminalWorkspaces((list) => (list.includes(workspaceKey) ? list : [...list, workspaceKey]));
    setTerminalMode(true);
  }, [route.workspaceReady, workspaceKey]);

  const wasVisible = useRef(false);
  useEffect(() => {
    if (terminalVisible === wasVisible.current) return;
    wasVisible.current = terminalVisible;
    if (terminalVisible) {
      const timer = setTimeout(requestChatScrollToBottom, 120);
      return () => clearTimeout(timer);
    }
    inputRef.current?.focus();
  }, [terminalVisible]);

  // Document-wide bindings, caught before other handlers.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.shiftKey && !e.altKey && (e.key === "l" || e.key === "L")) {
        e.preventDefault();
        inputRef.current?.focus();
        return;
      }
      if (mod && !e.altKey && (e.code === "Backslash" || e.code === "Backquote" || e.key === "\\")) {
        if (!route.workspaceReady) return;
        e.preventDefault();
        e.stopPropagation();
        if (terminalVisible) setTerminalMode(false);
        else enterTerminal();
        return;
      }
      if (mod && e.shiftKey && e.key === "Enter" && terminalVisible) {
        e.preventDefault();
        e.stopPropagation();
        setFullscreen((list) => (list.includes(workspaceKey) ? list.filter((id) => id !== workspaceKey) : [...list, workspaceKey]));
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [route.workspaceReady, terminalVisible, enterTerminal, workspaceKey]);

  const attachFiles = async (files: File[]) => {
    if (!props.onAttachImage || !files.length) return;
    setAttaching(true);
    try {
      for (const file of files) {
        // Read whole before it is sent: refused before reading when over the store's limit.
        if (file.size > MAX_IMAGE_BYTES) {
          show(`Image is too large (${file.size} bytes, max ${MAX_IMAGE_BYTES})`, "error");
          continue;
        }
        const answer = await props.onAttachImage(file);
        if (answer.error) show(answer.error, "error");
        else if (answer.part) {
          const part = answer.part;
          setAttachments((list) => [...list, { part, previewUrl: URL.createObjectURL(file) }]);
        }
      }
    } finally {
      setAttaching(false);
    }
  };

  const pickImage = async () => {
    if (!props.onPickImage) return;
    if (!hasNativeDialogs()) {
      // In a browser: its own picker; the image goes to the store as a pasted one does.
      await attachFiles(await pickBrowserFiles({ accept: BROWSER_IMAGE_TYPES }));
      return;
    }
    setAttaching(true);
    try {
      const answer = await props.onPickImage();
      if (answer?.error) show(answer.error, "error");
      else if (answer?.part) {
        const part = answer.part;
        setAttachments((list) => [...list, { part, previewUrl: "" }]);
      }
    } finally {
      setAttaching(false);
    }
  };

  const removeAttachment = (index: number) =>
    setAttachments((list) => {
      const gone = list[index];
      if (gone?.previewUrl) URL.revokeObjectURL(gone.previewUrl);
      return list.filter((_, i) => i !== index);
    });

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...(e.clipboardData?.items ?? [])]
      .filter((item) => item.kind === "file" && item.type.startsWith("image/"))
      .map((item) => item.getAsFile())
      .filter((f): f is File => !!f);
    if (files.length) {
      e.preventDefault();
      void attachFiles(files);
      return;
    }
    if (props.onReadClipboardImage) {
      void props.onReadClipboardImage().then((file) => file && attachFiles([file]));
    }
  };

  const submit = async () => {
    const raw = input;
    const parts = attachments.map((a) => a.part);
    const submission = parseSubmission(raw, parts.length);
    if (submission.kind === "nothing") return;
    setInput("");
    switch (submission.kind) {
      case "terminal":
        if (!route.workspaceReady) return show("Open a workspace to run terminal commands.", "error");
        pendingCommand.current = submission.command || null;
        enterTerminal();
        return;
      case "chat": {
        if (!props.onSendToChat) return show("Open a workspace to chat with the assistant.", "error");
        const answer = await props.onSendToChat(submission.text, parts);
        if (answer.error || answer.ended) {
          if (answer.error) show(answer.error, "error");
          setInput((current) => (current.trim() ? current : raw));
          return;
        }
        setAttachments((list) => {
          list.forEach((a) => a.previewUrl && URL.revokeObjectURL(a.previewUrl));
          return [];
        });
        return;
      }
      case "help":
        setHelpOpen(true);
        return;
      case "agent": {
        if (!props.onAgentCommand) return show("Assistant commands are not available here.", "error");
        const answer = await props.onAgentCommand(submission.line);
        if (answer.error) show(answer.error, "error");
        else if (answer.message) show(answer.message, "success");
        return;
      }
      case "workspace-command":
        if (!route.inWorkspaceRoute) return show(`Open a workspace to use /${submission.word}.`, "error");
        dispatchWorkspaceUiCommand({
          action: submission.word,
          workspaceId: route.workspaceId ?? "default",
          prompt: submission.word === "fork" ? (submission.prompt ?? "") : null,
        });
        return;
      case "unknown":
        show(`Unknown command: /${submission.shown}. Type /help for available commands.`, "error");
        return;
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void submit();
    } else if (e.key === "Escape") {
      setOutput([]);
    } else if (pagesConversation(e)) {
      e.preventDefault();
    }
  };

  const showAttach = route.inWorkspaceRoute && !!props.onPickImage;
  const showTerminalButton = route.workspaceReady;

  return (
    // A landmark of its own: it floats over the page's foot, outside the main view.
    <section
      ref={rootRef}
      aria-label="Composer"
      hidden={props.hidden}
      className={`composer${isFullscreen ? " composer-fullscreen" : ""}${terminalVisible ? " composer-terminal" : ""}`}
      onClick={() => {
        if (!terminalVisible) inputRef.current?.focus();
      }}
    >
      {terminalWorkspaces.map((id) => (
        <TerminalPanel
          key={id}
          workspaceId={id}
          visible={terminalVisible && id === workspaceKey}
          fullscreen={fullscreen.includes(id) && id === workspaceKey}
          consumeInitialCommand={() => {
            const command = pendingCommand.current;
            pendingCommand.current = null;
            return command;
          }}
          onToggleFullscreen={() =>
            setFullscreen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]))
          }
          onBackToChat={() => setTerminalMode(false)}
          onShellExit={() => {
            setTerminalWorkspaces((list) => list.filter((x) => x !== id));
            setFullscreen((list) => list.filter((x) => x !== id));
            if (id === workspaceKey) setTerminalMode(false);
          }}
        />
      ))}
      <div className="composer-chat" hidden={terminalVisible}>
        {route.workspaceReady ? props.contextBar : null}
        {props.status}
        {attachments.length || attaching ? (
          <div className="attachment-tray" aria-label="Image attachments">
            {attachments.map((a, index) => (
              <div key={a.part.id} className="attachment">
                {a.previewUrl ? (
                  <img src={a.previewUrl} alt={a.part.filename || "Attached image"} width={56} height={56} />
                ) : (
                  <span className="attachment-chip">{a.part.filename || "image"}</span>
                )}
                <button
                  type="button"
                  className="attachment-remove"
                  title="Remove image"
                  aria-label="Remove image"
                  onClick={(e) => {
                    e.stopPropagation();
                    removeAttachment(index);
                  }}
                >
                  ×
                </button>
              </div>
            ))}
            {attaching ? <span className="attaching">Attaching…</span> : null}
          </div>
        ) : null}
        <div className="composer-row">
          <div ref={measureRef} className="composer-measure" aria-hidden="true">
            {placeholder}
          </div>
          <textarea
            ref={inputRef}
            className="composer-input"
            rows={1}
            value={input}
            placeholder={placeholder}
            aria-busy={agentWorking}
            spellCheck={false}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            onClick={(e) => e.stopPropagation()}
          />
          {showAttach || showTerminalButton ? (
            <div className="composer-toolbar" onClick={(e) => e.stopPropagation()}>
              {showAttach ? (
                <button
                  type="button"
                  className="icon-button"
                  title="Attach image"
                  aria-label="Attach image"
                  disabled={attaching}
                  onClick={() => void pickImage()}
                >
                  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
                    <path d="M21.44 11.05l-9.19 9.19a6 6 0 01-8.49-8.49l9.19-9.19a4 4 0 015.66 5.66l-9.2 9.19a2 2 0 01-2.83-2.83l8.49-8.48" />
                  </svg>
                </button>
              ) : null}
              {showTerminalButton ? (
                <button
                  type="button"
                  className="icon-button terminal-toggle"
                  title="Terminal mode (Ctrl+\)"
                  aria-label="Switch to terminal mode"
                  onClick={enterTerminal}
                >
                  &gt;_
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
        {output.length ? (
          <div
            ref={outputRef}
            className="composer-output"
            hidden={!expanded}
            onMouseEnter={() => {
              hoveredRef.current = true;
              setHovered(true);
              if (collapseTimer.current) clearTimeout(collapseTimer.current);
            }}
            onMouseLeave={() => {
              hoveredRef.current = false;
              setHovered(false);
              if (expanded) restartCollapse();
            }}
          >
            {output.map((m) => (
              <div key={m.id} className={`output-line output-${m.type}`}>
                {m.text}
              </div>
            ))}
          </div>
        ) : null}
      </div>
      {helpOpen ? <CommandHelpDialog onClose={() => setHelpOpen(false)} /> : null}
    </section>
  );
}
