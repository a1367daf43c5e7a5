// The page bridge: POST /ipc/<command> for calls, one WebSocket at /ipc/events for events and channels.

import type { ErrorKind } from "./generated/wire";

type Handler<T> = (event: { event: string; payload: T }) => void;

interface BridgeEnv {
  fetch: typeof fetch;
  WebSocket: typeof WebSocket | undefined;
  origin: () => string;
  /** The launch token, sent with every call and when the event socket opens. */
  token: () => string | null;
}

const TOKEN_KEY = "vexa.bridgeToken";

/**
 * The launch token: the page URL carries it (`/?token=…`); this tab's session storage keeps
 * it so that a reload still works. It never goes into a cookie, which every server on
 * 127.0.0.1 would be sent, and session storage belongs to this origin (port included).
 */
function launchToken(): string | null {
  if (typeof location === "undefined") return null;
  let stored: Storage | null = null;
  try {
    stored = typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    // storage refused: the token lives in memory only
  }
  const given = new URLSearchParams(location.search).get("token");
  if (given) {
    try {
      stored?.setItem(TOKEN_KEY, given);
    } catch {
      // as above
    }
    return given;
  }
  try {
    return stored?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

const pageToken = launchToken();

const env: BridgeEnv = {
  fetch: (...args) => globalThis.fetch(...args),
  WebSocket: typeof WebSocket === "undefined" ? undefined : WebSocket,
  origin: () => (typeof location === "undefined" ? "http://127.0.0.1" : location.origin),
  token: () => pageToken,
};

/** Subprotocols of the event socket: a browser cannot give it an Authorization header. */
export function socketProtocols(token: string | null): string[] {
  return token ? ["vexa-bridge", `vexa-token.${token}`] : [];
}

/** Tests and harnesses swap the network pieces. */
export function configureBridge(overrides: Partial<BridgeEnv>): void {
  Object.assign(env, overrides);
}

let channelCounter = 0;
const channels = new Map<string, Channel<unknown>>();

/**
 * This page's own id: its event socket names it and its channel ids begin with it, so the
 * native side sends a channel's messages to this page alone and knows when it is gone.
 */
export const pageId = `p${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;

/** A per-call stream: messages arrive in their index order, then the end marker. */
export class Channel<T = unknown> {
  readonly id: string;
  onmessage: (message: T) => void = () => {};
  onend: () => void = () => {};
  private nextIndex = 0;
  private held = new Map<number, T>();
  private endSeen = false;
  private closed = false;

  constructor(onmessage?: (message: T) => void) {
    channelCounter += 1;
    this.id = `${pageId}:${channelCounter}`;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  toJSON(): { __channel: string } {
    return { __channel: this.id };
  }

  /** @internal */
  deliver(index: number, message: T): void {
    if (this.closed || index < this.nextIndex) return;
    this.held.set(index, message);
    while (this.held.has(this.nextIndex)) {
      const next = this.held.get(this.nextIndex) as T;
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      this.onmessage(next);
    }
    if (this.endSeen && this.held.size === 0) this.finish();
  }

  /** @internal */
  end(): void {
    this.endSeen = true;
    if (this.held.size === 0) this.finish();
  }

  close(): void {
    this.closed = true;
    channels.delete(this.id);
  }

  private finish(): void {
    if (this.closed) return;
    this.close();
    this.onend();
  }
}

function containsChannel(value: unknown, depth = 0): boolean {
  if (value instanceof Channel) return true;
  if (depth > 4 || !value || typeof value !== "object") return false;
  return Object.values(value as Record<string, unknown>).some((v) => containsChannel(v, depth + 1));
}

interface TransportFailureOptions {
  unreachable?: boolean;
  withoutToken?: boolean;
  status?: number;
}

export class BridgeTransportError extends Error {
  /** Nothing answered at all: the application is not running (or not at this address). */
  readonly unreachable: boolean;
  /** Refused, and this page never held a launch token to offer (a tab opened on a bare address). */
  readonly withoutToken: boolean;
  /** The HTTP status of an answer that was not a command's (0 when nothing answered). */
  readonly status: number;
  constructor(message: string, { unreachable = false, withoutToken = false, status = 0 }: TransportFailureOptions = {}) {
    super(message);
    this.unreachable = unreachable;
    this.withoutToken = withoutToken;
    this.status = status;
  }
}

/**
 * A command's error with its kind (the native `ErrorKind`), for the callers that decide on
 * it (`invokeWithKind`); "other" is every error no caller decides on.
 */
export class CommandFailure extends Error {
  readonly kind: ErrorKind;
  constructor(message: string, kind: ErrorKind) {
    super(message);
    this.kind = kind;
  }
}

let callFailureWatcher: ((error: BridgeTransportError) => void) | null = null;

/**
 * Told of every call that failed before it reached a command (nothing answered, or the
 * token was refused). Returns the function that stops it.
 */
export function watchCallFailures(watcher: (error: BridgeTransportError) => void): () => void {
  callFailureWatcher = watcher;
  return () => {
    if (callFailureWatcher === watcher) callFailureWatcher = null;
  };
}

function transportFailure(message: string, options?: TransportFailureOptions): BridgeTransportError {
  const error = new BridgeTransportError(message, options);
  callFailureWatcher?.(error);
  return error;
}

/** Calls a native command; rejects with the command's error value (normally its message text). */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return answerOf<T>(name, await post(name, args), false);
}

/** The same, rejecting with a `CommandFailure` (text and kind) when the command answers an error. */
export async function invokeWithKind<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return answerOf<T>(name, await post(name, args), true);
}

interface Answer {
  status: number;
  body: string;
}

async function post(name: string, args: Record<string, unknown>): Promise<Answer> {
  if (containsChannel(args)) await socket.ready();
  let response: Response;
  try {
    const token = env.token();
    response = await env.fetch(`${env.origin()}/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      credentials: "omit",
      headers: token ? { "Content-Type": "application/json", Authorization: `Bearer ${token}` } : { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw transportFailure(`Could not reach the application (${name}): ${String(error)}`, { unreachable: true });
  }
  return { status: response.status, body: await response.text() };
}

/**
 * Sends a file the user picked in the browser to the workspace: its bytes stream as the
 * request body and the native side takes the file in as it takes a dialog's files.
 * Resolves to the names the files were stored under.
 */
export async function uploadWorkspaceFile(workspaceId: string, file: Blob, name: string): Promise<string[]> {
  const query = `workspaceId=${encodeURIComponent(workspaceId)}&name=${encodeURIComponent(name)}`;
  let response: Response;
  try {
    const token = env.token();
    response = await env.fetch(`${env.origin()}/ipc/upload?${query}`, {
      method: "POST",
      credentials: "omit",
      headers: token
        ? { "Content-Type": "application/octet-stream", Authorization: `Bearer ${token}` }
        : { "Content-Type": "application/octet-stream" },
      body: file,
    });
  } catch (error) {
    throw transportFailure(`Could not reach the application (upload): ${String(error)}`, { unreachable: true });
  }
  // Too large: the answer says the limit, as a command's error does.
  const status = response.status === 413 ? 400 : response.status;
  return answerOf<string[]>("upload", { status, body: await response.text() }, false);
}

function answerOf<T>(name: string, { status, body }: Answer, withKind: boolean): T {
  if (status === 200) {
    return (body.trim() === "" ? null : JSON.parse(body)) as T;
  }
  if (status === 400) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(body);
    } catch {
      throw withKind ? new CommandFailure(body, "other") : body;
    }
    const error = parsed && typeof parsed === "object" && "error" in parsed ? (parsed as { error: unknown }).error : parsed;
    if (!withKind) throw error;
    const kind = (parsed as { kind?: unknown } | null)?.kind;
    throw new CommandFailure(typeof error === "string" ? error : JSON.stringify(error), typeof kind === "string" ? (kind as ErrorKind) : "other");
  }
  throw transportFailure(`Command ${name} failed with HTTP ${status}`, { withoutToken: status === 401 && !env.token(), status });
}

// ---- events

const listeners = new Map<string, Set<Handler<unknown>>>();

/** Subscribes to a native event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: Handler<T>): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = handler as Handler<unknown>;
  set.add(entry);
  socket.connect();
  return () => {
    listeners.get(event)?.delete(entry);
  };
}

/** Hands one frame of the event socket to its listeners or channel. */
export function dispatchFrame(frame: unknown): void {
  if (!frame || typeof frame !== "object") return;
  const f = frame as Record<string, unknown>;
  if (f.kind === "event" && typeof f.event === "string") {
    const set = listeners.get(f.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event: f.event, payload: f.payload });
      } catch (error) {
        console.error("[bridge] event handler failed:", error);
      }
    }
  } else if (f.kind === "channel" && typeof f.channel === "string" && typeof f.index === "number") {
    channels.get(f.channel)?.deliver(f.index, f.message);
  } else if (f.kind === "channel_end" && typeof f.channel === "string") {
    channels.get(f.channel)?.end();
  }
}

/**
 * Hands one message of the event socket on: a frame, or, when several were waiting on the
 * native side, an array of them, in their order.
 */
export function dispatchMessage(message: unknown): void {
  if (!Array.isArray(message)) {
    dispatchFrame(message);
    return;
  }
  for (const frame of message) dispatchFrame(frame);
}

/** Delay before reconnect attempt n (0-based): doubling from 250 ms, capped at 5 s. */
export function reconnectDelay(attempt: number): number {
  return Math.min(5000, 250 * 2 ** Math.min(attempt, 5));
}

const reconnectHandlers = new Set<() => void>();

/**
 * Calls `handler` each time the event socket opens again after it was lost; events sent
 * in between never arrive, so views read again what they show. Returns the unsubscriber.
 */
export function onReconnect(handler: () => void): () => void {
  reconnectHandlers.add(handler);
  return () => {
    reconnectHandlers.delete(handler);
  };
}

const socket = (() => {
  let ws: WebSocket | null = null;
  let everOpened = false;
  let attempt = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiters: Array<() => void> = [];

  function open(): boolean {
    return !!ws && ws.readyState === 1;
  }

  function connect(): void {
    if (ws || timer || !env.WebSocket) return;
    const url = env.origin().replace(/^http/, "ws") + `/ipc/events?page=${pageId}`;
    const current = new env.WebSocket(url, socketProtocols(env.token()));
    ws = current;
    current.onopen = () => {
      attempt = 0;
      const ready = waiters;
      waiters = [];
      ready.forEach((resolve) => resolve());
      if (everOpened) {
        for (const handler of [...reconnectHandlers]) {
          try {
            handler();
          } catch (error) {
            console.error("[bridge] reconnect handler failed:", error);
          }
        }
      }
      everOpened = true;
    };
    current.onmessage = (message: MessageEvent) => {
      if (typeof message.data !== "string") return;
      let frames: unknown;
      try {
        frames = JSON.parse(message.data);
      } catch (error) {
        console.error("[bridge] bad event frame:", error);
        return;
      }
      dispatchMessage(frames);
    };
    current.onclose = () => {
      if (ws !== current) return;
      ws = null;
      timer = setTimeout(() => {
        timer = null;
        connect();
      }, reconnectDelay(attempt));
      attempt += 1;
    };
    current.onerror = () => current.close();
  }

  function ready(): Promise<void> {
    connect();
    if (open() || !env.WebSocket) return Promise.resolve();
    return new Promise((resolve) => {
      // A call must not hang forever on a socket that never opens.
      const fallback = setTimeout(resolve, 5000);
      waiters.push(() => {
        clearTimeout(fallback);
        resolve();
      });
    });
  }

  return { connect, ready };
})();

/** Opens the event socket early so events emitted right after the first calls are not missed. */
export function connectEvents(): void {
  socket.connect();
}
