// Pure rules of the tool-call rows: names, labels, summaries, input text and output choice.
import { BUILTIN_TOOL_NAMES, MCP_TOOL_PREFIX, MCP_TOOL_SEPARATOR, type BuiltinToolName } from "../bridge/generated/wire";
import type { WaitingDecisions } from "../decisions/waitingDecisions";
import { fencedBlock } from "../markdown/streaming";

/** A server's tool by its two parts, split at the first separator after the prefix; null for other names. */
export function parseMcpToolName(name: string): { server: string; tool: string } | null {
  if (!name.startsWith(MCP_TOOL_PREFIX)) return null;
  const rest = name.slice(MCP_TOOL_PREFIX.length);
  const at = rest.indexOf(MCP_TOOL_SEPARATOR);
  if (at < 0) return null;
  return { server: rest.slice(0, at), tool: rest.slice(at + MCP_TOOL_SEPARATOR.length) };
}

/** The name a row shows: a server's tool by its own part, any other name whole. */
export function shortToolName(name: string): string {
  return parseMcpToolName(name)?.tool || name;
}

const BUILTIN: ReadonlySet<string> = new Set(BUILTIN_TOOL_NAMES);

/** The built-in tool a (short) name is, if any. */
export function builtinTool(name: string): BuiltinToolName | null {
  return BUILTIN.has(name) ? (name as BuiltinToolName) : null;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

export function objectFromBraces(value: unknown): Obj | null {
  if (isObject(value)) return value;
  if (typeof value === "string") {
    const trimmed = value.trim();
    if (trimmed.startsWith("{") && trimmed.endsWith("}")) {
      try {
        const parsed = JSON.parse(trimmed);
        if (isObject(parsed)) return parsed;
      } catch {
        return null;
      }
    }
  }
  return null;
}

export function objectFromJson(value: unknown): Obj | null {
  if (isObject(value)) return value;
  if (typeof value === "string") {
    try {
      const parsed = JSON.parse(value);
      if (isObject(parsed)) return parsed;
    } catch {
      return null;
    }
  }
  return null;
}

export function displayValue(value: unknown): string {
  if (value === null || value === undefined) return "";
  const text = typeof value === "string" ? value : typeof value === "object" ? JSON.stringify(value) : String(value);
  return text.replace(/\s+/g, " ").trim();
}

const VERBS: Partial<Record<BuiltinToolName, [string, string]>> = {
  fs_read: ["Read", "path"],
  fs_write: ["Write", "path"],
  fs_list: ["List", "path"],
  fs_glob: ["Glob", "pattern"],
  fs_request_grant: ["Request access", "path"],
  bash_exec: ["Bash", "command"],
  web_search: ["Search", "query"],
  web_fetch: ["Fetch", "url"],
  ask_user: ["Ask", "question"],
};

export function describeToolCall(name: string, params: unknown): { verb: string; argument: string } {
  const short = shortToolName(name);
  const builtin = builtinTool(short);
  const obj = objectFromBraces(params);
  const known = builtin && VERBS[builtin];
  if (known) return { verb: known[0], argument: displayValue(obj?.[known[1]]) };
  let argument = "";
  for (const value of Object.values(obj ?? {})) {
    if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") {
      const shown = displayValue(value);
      if (shown) {
        argument = shown;
        break;
      }
    }
  }
  return { verb: short || "tool", argument };
}

export interface Summary {
  text: string;
  tone: "neutral" | "error";
}

// What the native side stores as the error of a call the user turned down or stopped.
const SEGMENTS_DENIED = "User denied one or more command segments";
const PATH_GRANT_DENIED = "User denied path grant for ";
const RUN_STOPPED = "Run cancelled";

/** A failed call that did not fail: the user denied what it asked, or stopped its run. */
export function settledByUser(name: string, error: unknown): "denied" | "stopped" | null {
  if (typeof error !== "string") return null;
  if (error === RUN_STOPPED) return "stopped";
  const tool = builtinTool(shortToolName(name));
  if (tool === "bash_exec" && error === SEGMENTS_DENIED) return "denied";
  if (tool === "fs_request_grant" && error.startsWith(PATH_GRANT_DENIED)) return "denied";
  return null;
}

/**
 * Whether a running call is the one a waiting decision is about: a shell command by its
 * whole text (the card shows it so), a path grant or a question while one waits.
 */
export function isWaitingForUser(name: string, params: unknown, waiting: WaitingDecisions): boolean {
  const tool = builtinTool(shortToolName(name));
  if (tool === "bash_exec") {
    const command = objectFromJson(params)?.command;
    return typeof command === "string" && waiting.commands.has(command);
  }
  if (tool === "fs_request_grant") return waiting.grantPaths.length > 0;
  if (tool === "ask_user") return waiting.question !== null;
  return false;
}

/**
 * The state a row shows: a running call whose decision waits for the user is waiting, a
 * call the user denied or stopped is neither done nor broken.
 */
export type ToolRowState = "running" | "waiting" | "done" | "failed" | "denied" | "stopped";

export function toolRowState(name: string, status: string, error: unknown, waiting: boolean): ToolRowState {
  if (status === "running") return waiting ? "waiting" : "running";
  const settled = settledByUser(name, error);
  if (settled) return settled;
  if (status === "failed" || (typeof error === "string" ? error.length > 0 : !!error)) return "failed";
  return "done";
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const listLength = (v: unknown) => (Array.isArray(v) ? v.length : 0);

export function summarizeToolResult(name: string, result: unknown, error: unknown, status: string): Summary | null {
  const tool = builtinTool(shortToolName(name));
  const settled = settledByUser(name, error);
  if (settled) return { text: settled, tone: "neutral" };
  const hasError = typeof error === "string" ? error.length > 0 : !!error;
  if (tool === "bash_exec") {
    const obj = objectFromBraces(result);
    if (obj && obj.exitCode !== null && obj.exitCode !== undefined) {
      const code = Number(obj.exitCode);
      return { text: `exit ${code}`, tone: code === 0 ? "neutral" : "error" };
    }
    return hasError ? { text: "error", tone: "error" } : null;
  }
  if (hasError || status === "failed") return { text: "error", tone: "error" };
  if (status === "running") return null;
  const obj = objectFromBraces(result);
  switch (tool) {
    case "fs_read": {
      const content = typeof obj?.content === "string" ? obj.content : "";
      const body = content.endsWith("\n") ? content.slice(0, -1) : content;
      const lines = content === "" ? 0 : body.split("\n").length;
      return lines === 0 ? null : { text: count(lines, "line", "lines"), tone: "neutral" };
    }
    case "fs_write":
      return { text: "written", tone: "neutral" };
    case "fs_list":
      return { text: count(listLength(obj?.entries), "entry", "entries"), tone: "neutral" };
    case "fs_glob":
      return { text: count(listLength(obj?.matches), "match", "matches"), tone: "neutral" };
    case "web_search":
      return { text: count(listLength(obj?.results), "result", "results"), tone: "neutral" };
    case "web_fetch":
      return { text: "fetched", tone: "neutral" };
    case "ask_user":
      return typeof obj?.answer === "string" ? { text: "answered", tone: "neutral" } : null;
    default:
      return null;
  }
}

const isEmptyContainer = (v: unknown) =>
  (Array.isArray(v) && v.length === 0) || (isObject(v) && Object.keys(v).length === 0);

export function toolInputText(params: unknown, failed: boolean): string | null {
  let text: string | null;
  if (params === null || params === undefined || (isObject(params) && Object.keys(params).length === 0)) {
    text = null;
  } else if (typeof params === "string") {
    try {
      const parsed = JSON.parse(params);
      text = isEmptyContainer(parsed) ? null : JSON.stringify(parsed, null, 2);
    } catch {
      text = params;
    }
  } else {
    text = JSON.stringify(params, null, 2);
  }
  if (text === null && failed && params !== null && params !== undefined) {
    text = typeof params === "string" ? params : JSON.stringify(params, null, 2);
  }
  return text;
}

const LANGUAGES: Record<string, string> = {
  ts: "ts",
  tsx: "tsx",
  js: "js",
  mjs: "js",
  cjs: "js",
  jsx: "jsx",
  json: "json",
  md: "markdown",
  markdown: "markdown",
  py: "python",
  rs: "rust",
  go: "go",
  rb: "ruby",
  java: "java",
  c: "c",
  h: "c",
  cpp: "cpp",
  cc: "cpp",
  hpp: "cpp",
  cs: "csharp",
  sh: "bash",
  bash: "bash",
  zsh: "bash",
  yaml: "yaml",
  yml: "yaml",
  toml: "toml",
  css: "css",
  scss: "scss",
  html: "html",
  xml: "xml",
  sql: "sql",
};

export function languageOfPath(path: string): string {
  const clean = path.split(/[?#]/)[0];
  const dot = clean.lastIndexOf(".");
  if (dot < 0 || dot === clean.length - 1) return "";
  return LANGUAGES[clean.slice(dot + 1).toLowerCase()] ?? "";
}

const firstText = (...values: unknown[]) => {
  for (const v of values) if (typeof v === "string" && v !== "") return v;
  return "";
};

function textsOfList(list: unknown): string | null {
  if (!Array.isArray(list)) return null;
  const texts = list
    .filter((item) => isObject(item) && item.type === "text" && typeof item.text === "string")
    .map((item) => (item as Obj).text as string);
  return texts.length ? texts.join("\n\n") : null;
}

export type ToolOutput =
  | { kind: "executing" }
  | { kind: "none" }
  | { kind: "bash"; command: string | null; text: string; isError: boolean }
  | {
      kind: "ask_user";
      question: string;
      context: string;
      options: { label: string; description: string; selected: boolean }[];
      multiSelect: boolean;
      answer: string;
    }
  | { kind: "error"; text: string }
  /** What a call the user denied or stopped ended with: said plainly, not as a failure. */
  | { kind: "note"; text: string }
  | { kind: "markdown"; text: string }
  | { kind: "plain"; text: string };

export function toolOutput(name: string, params: unknown, result: unknown, error: unknown, running: boolean): ToolOutput {
  const tool = builtinTool(shortToolName(name));
  const errorMessage = typeof error === "string" ? error : error ? String(error) : "";
  const hasResult = result !== undefined && result !== null;
  if (running && !hasResult && !errorMessage) return { kind: "executing" };

  if (tool === "bash_exec") {
    const command = objectFromJson(params)?.command;
    const cmd = typeof command === "string" && command ? command : null;
    if (errorMessage) return { kind: "bash", command: cmd, text: errorMessage, isError: !settledByUser(name, error) };
    const obj = objectFromBraces(result);
    let text: string;
    if (obj) {
      const parts = [obj.stdout, obj.stderr]
        .map((v) => (typeof v === "string" ? v.replace(/\s+$/, "") : ""))
        .filter((v) => v !== "");
      text = parts.length ? parts.join("\n") : "(no output)";
    } else if (!hasResult) {
      text = "";
    } else if (typeof result === "string") {
      text = result;
    } else {
      text = textsOfList(result) ?? JSON.stringify(result, null, 2);
    }
    return { kind: "bash", command: cmd, text, isError: false };
  }

  if (tool === "ask_user") {
    const p = objectFromJson(params) ?? {};
    const r = objectFromJson(result) ?? {};
    let selected: number[] = [];
    if (Array.isArray(r.selectedOptionIndexes)) selected = r.selectedOptionIndexes.filter((n) => typeof n === "number");
    else if (typeof r.selectedOptionIndex === "number") selected = [r.selectedOptionIndex];
    const options = (Array.isArray(p.options) ? p.options : []).map((o, index) => {
      const option = isObject(o) ? o : {};
      return {
        label: typeof option.label === "string" ? option.label : "",
        description: typeof option.description === "string" ? option.description : "",
        selected: selected.includes(index),
      };
    });
    return {
      kind: "ask_user",
      question: typeof p.question === "string" ? p.question : "",
      context: typeof p.context === "string" ? p.context : "",
      options,
      multiSelect: p.multiSelect === true,
      answer: typeof r.answer === "string" ? r.answer : "",
    };
  }

  if (errorMessage) return settledByUser(name, error) ? { kind: "note", text: errorMessage } : { kind: "error", text: errorMessage };

  if (tool === "fs_read" || tool === "fs_write") {
    const r = objectFromBraces(result);
    const p = objectFromBraces(params);
    const path = firstText(r?.path, p?.path);
    const content = firstText(r?.content, p?.content);
    if (content) return { kind: "markdown", text: fencedBlock(languageOfPath(path), content) };
  }

  if (!hasResult) return { kind: "none" };
  if (Array.isArray(result)) {
    const found = textsOfList(result);
    if (found !== null) return { kind: "markdown", text: found };
    return { kind: "markdown", text: fencedBlock("json", JSON.stringify(result, null, 2)) };
  }
  if (isObject(result)) {
    const found = textsOfList(result.content);
    if (found !== null) return { kind: "markdown", text: found };
    if (typeof result.text === "string" && result.text.trim()) return { kind: "markdown", text: result.text };
    return { kind: "markdown", text: fencedBlock("json", JSON.stringify(result, null, 2)) };
  }
  if (typeof result === "string") {
    const trimmed = result.trim();
    if ((trimmed.startsWith("{") && trimmed.endsWith("}")) || (trimmed.startsWith("[") && trimmed.endsWith("]"))) {
      try {
        return { kind: "markdown", text: fencedBlock("json", JSON.stringify(JSON.parse(trimmed), null, 2)) };
      } catch {
        // not JSON after all
      }
    }
    return { kind: "markdown", text: result };
  }
  return { kind: "plain", text: String(result) };
}
