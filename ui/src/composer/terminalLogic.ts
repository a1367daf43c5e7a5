// The terminal panel's rules without the widget: channel messages, the one initial
// command, ordered writes, the lines it prints itself, and the renderer choice.
import type { TerminalEvent } from "../bridge/types";

/** Standard Base64 text to one byte per decoded character. */
export function decodeBase64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function exitLine(code: number | null): string {
  const detail = code === null ? "" : ` (code ${code})`;
  return `\r\n\x1b[33m[process exited${detail}]\x1b[0m\r\n`;
}

export function openFailureLine(error: string): string {
  return `\r\n\x1b[31m[failed to open terminal: ${error}]\x1b[0m\r\n`;
}

/**
 * Sends terminal input one call at a time: a keystroke typed while an earlier one is still
 * on its way waits for it, and whatever waited goes out together, so the shell always
 * receives the input in the order it was typed. Failures are not shown.
 */
export class OrderedWriter {
  private queued = "";
  private busy = false;

  constructor(private readonly send: (data: string) => Promise<unknown>) {}

  write(data: string): void {
    if (!data) return;
    this.queued += data;
    if (!this.busy) void this.drain();
  }

  private async drain(): Promise<void> {
    this.busy = true;
    while (this.queued) {
      const data = this.queued;
      this.queued = "";
      try {
        await this.send(data);
      } catch {
        // A failed write is not shown; the next one still goes.
      }
    }
    this.busy = false;
  }
}

export const EXIT_NOTICE_MS = 600;

interface PanelSessionDeps {
  /** Writes output bytes or text to the widget. */
  print: (data: Uint8Array | string) => void;
  /** Sends keystroke data to the shell (in order). */
  input: (data: string) => void;
  /** The host's latest callbacks. */
  consumeInitialCommand: () => string | null;
  onShellExit: () => void;
  schedule?: (fn: () => void, ms: number) => unknown;
}

/** One mounted panel's session state: what arrives on its channel and the initial command. */
export class PanelSession {
  sessionId: string | null = null;
  ready = false;
  disposed = false;
  private pendingCommands: string[] = [];

  constructor(private readonly deps: PanelSessionDeps) {}

  onMessage(message: TerminalEvent): void {
    if (this.disposed) return;
    if (message.type === "output") {
      this.deps.print(decodeBase64Bytes(message.dataB64));
      if (!this.ready) {
        this.ready = true;
        this.flushCommand();
      }
      return;
    }
    this.deps.print(exitLine(message.code));
    const schedule = this.deps.schedule ?? ((fn, ms) => setTimeout(fn, ms));
    schedule(() => {
      if (!this.disposed) this.deps.onShellExit();
    }, EXIT_NOTICE_MS);
  }

  /** The open answered: false when the panel went meanwhile (the caller closes the session). */
  opened(sessionId: string): boolean {
    if (this.disposed) return false;
    this.sessionId = sessionId;
    this.takeInitialCommand();
    return true;
  }

  openFailed(error: string): void {
    if (!this.disposed) this.deps.print(openFailureLine(error));
  }

  /** Takes the host's pending command: sent now when the shell is ready, else after its first output. */
  takeInitialCommand(): void {
    if (this.disposed || !this.sessionId) return;
    const command = this.deps.consumeInitialCommand();
    if (!command) return;
    this.pendingCommands.push(command);
    if (this.ready) this.flushCommand();
  }

  private flushCommand(): void {
    if (!this.sessionId) return;
    for (const command of this.pendingCommands.splice(0)) this.deps.input(`${command}\r`);
  }
}

export type RendererClass = "hardware" | "generic" | "software" | "unknown" | "unavailable";

const SOFTWARE_MARKERS = ["swiftshader", "llvmpipe", "softpipe", "software rasterizer", "microsoft basic render", "angle (software"];
const GENERIC_MARKERS = ["apple gpu"];

export function classifyRenderer(renderer: unknown): RendererClass {
  if (typeof renderer !== "string" || !renderer) return "unknown";
  const text = renderer.toLowerCase();
  if (GENERIC_MARKERS.some((m) => text.includes(m))) return "generic";
  if (SOFTWARE_MARKERS.some((m) => text.includes(m))) return "software";
  return "hardware";
}

interface GlLike {
  getExtension(name: string): unknown;
  getParameter(p: number): unknown;
  RENDERER: number;
}

export function detectRendererClass(makeCanvas: () => { getContext(kind: string): unknown } = () => document.createElement("canvas")): RendererClass {
  let gl: GlLike | null;
  try {
    gl = makeCanvas().getContext("webgl2") as GlLike | null;
  } catch {
    return "unavailable";
  }
  if (!gl) return "unavailable";
  let result: RendererClass;
  try {
    const info = gl.getExtension("WEBGL_debug_renderer_info") as { UNMASKED_RENDERER_WEBGL: number } | null;
    result = classifyRenderer(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  } catch {
    result = "unknown";
  }
  try {
    (gl.getExtension("WEBGL_lose_context") as { loseContext(): void } | null)?.loseContext();
  } catch {
    // Releasing is a courtesy.
  }
  return result;
}

let gpuChoice: boolean | null = null;

/** Whether to try the GPU renderer: decided once per page. */
export function shouldUseGpuRenderer(): boolean {
  if (gpuChoice === null) {
    const kind = detectRendererClass();
    gpuChoice = kind === "hardware" || kind === "generic" || kind === "unknown";
  }
  return gpuChoice;
}
