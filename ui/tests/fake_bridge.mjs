// A tiny stand-in for the native side: serves dist/, answers /ipc/* from canned data and
// pushes events on /ipc/events. For clicking through the page in a browser during development.
//   node tests/fake_bridge.mjs [port]   → prints the page URL
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));
const port = process.argv[1]?.endsWith("fake_bridge.mjs") ? Number(process.argv[2] ?? 0) : 0;
const now = Date.now();
const session = { id: "s1", kind: "interactive", context: { workspaceId: "w1", toolScopes: [], mcpServerIds: [] }, createdAt: now - 3.6e6, updatedAt: now };
const text = (t) => ({ type: "text", text: t });
const messages = [
  { id: "m1", sessionId: "s1", role: "user", content: [text("Summarise the repository layout and show the build script.")], createdAt: now - 600000 },
  {
    id: "m2", sessionId: "s1", role: "assistant", createdAt: now - 590000,
    content: [{ type: "thinking", text: "The user wants an overview. I should list the folders first." }, { type: "tool_use", tool_call_id: "t1", tool_name: "fs_list", arguments: { path: "." } }],
  },
  { id: "m3", sessionId: "s1", role: "tool", content: [], createdAt: now - 589000 },
  { id: "m4", sessionId: "s1", role: "assistant", createdAt: now - 588000, content: [{ type: "tool_use", tool_call_id: "t2", tool_name: "mcp__vexa__bash_exec", arguments: { command: "cat scripts/build.sh" } }] },
  {
    id: "m5", sessionId: "s1", role: "assistant", createdAt: now - 580000,
    content: [text("## Layout\n\n| folder | what |\n|---|---|\n| `src/` | the native core |\n| `ui/` | this page |\n\n```bash\ncmake -S . -B build -G Ninja\nninja -C build\n```\n\n- [x] listed\n- [ ] <b>raw html stays text</b>\n\nSee [the docs](https://example.org).")],
  },
  { id: "m6", sessionId: "s1", role: "user", content: [text("And draw the flow?")], createdAt: now - 60000 },
];
const toolCalls = [
  { id: "t1", runId: "r1", sessionId: "s1", toolName: "fs_list", params: { path: "." }, status: "completed", result: { entries: [{ path: "src" }, { path: "ui" }] }, startedAt: now - 590000 },
  { id: "t2", runId: "r1", sessionId: "s1", toolName: "mcp__vexa__bash_exec", params: { command: "cat scripts/build.sh" }, status: "completed", result: { exitCode: 0, stdout: "#!/usr/bin/env bash\nset -e\n", stderr: "" }, startedAt: now - 588000 },
];
const workspaces = [
  { id: "w1", title: "Repository tour", updatedAt: now, starred: true, scheduleEnabled: true, schedulePaused: false, scheduleKind: { type: "interval", intervalMinutes: 30 }, runningTaskCount: 0, attentionTaskCount: 0 },
  { id: "w2", title: "Release notes", updatedAt: now - 86400000, unread: true, failedTaskCount: 1 },
];
const catalog = [
  { id: "openai", displayName: "OpenAI", description: "GPT models", category: "hosted", protocolId: "openai", defaultBaseUrl: "https://api.openai.com/v1", baseUrlLocked: true, requiresApiKey: true, curatedModels: [{ id: "gpt-4o-mini", displayName: "GPT-4o mini" }], docsUrl: "https://example.org/keys" },
  { id: "ollama", displayName: "Ollama", description: "Local models", category: "self_hosted", protocolId: "openai", defaultBaseUrl: "http://127.0.0.1:11434/v1", requiresApiKey: false, curatedModels: [] },
  { id: "custom-openai", displayName: "Custom OpenAI-compatible", description: "Any endpoint", category: "custom", protocolId: "openai", curatedModels: [] },
];
const connections = [{ id: "c1", name: "Local Ollama", protocolId: "openai", providerId: "ollama", authMode: "developer_api_key", baseUrl: "http://127.0.0.1:11434/v1", modelId: "llama3", enabled: true }];

const answers = {
  workspace_list: () => workspaces,
  get_scheduler_paused: () => false,
  list_pending_permission_counts: () => ({ w2: 1 }),
  list_pending_path_grant_counts: () => ({}),
  workspace_get_snapshot: (a) => ({
    workspaceId: a.workspaceId, title: workspaces.find((w) => w.id === a.workspaceId)?.title ?? null, session: a.workspaceId === "w1" ? session : null,
    runs: [{ id: "r1", sessionId: "s1", status: "completed", startedAt: now - 600000, completedAt: now - 570000 }], queuedMessageIds: [],
    assignedAgents: [{ id: "a1", isDefault: true, displayName: "Main", agentDescription: "Coordinates the work" }], tasks: [], memories: [{ path: ".vexa/memory/journal/notes.md", name: "notes.md", updatedAt: now }],
    artifacts: [], artifactCount: 12, artifactCountCapped: false, scheduleEnabled: a.workspaceId === "w1", schedulePaused: false, scheduleKind: { type: "interval", intervalMinutes: 30 }, nextRunInSeconds: 1500,
  }),
  assistant_load_session_messages_page: () => ({ messages, toolCalls, hasMore: false, totalCount: messages.length }),
  assistant_list_runs: () => [{ id: "r1", sessionId: "s1", status: "completed", startedAt: now - 600000 }],
  workspace_get_or_create_session: () => ({ session, providerConnectionId: "c1" }),
  workspace_mark_opened: () => null,
  assistant_send_message: (a) => {
    const message = { id: `u${Date.now()}`, sessionId: a.sessionId, role: "user", content: [text(a.message)], createdAt: Date.now() };
    setTimeout(() => streamReply(), 200);
    return { session, message, queued: false };
  },
  provider_connection_list: () => connections,
  provider_connection_list_available: () => [
    { id: "openai", displayName: "OpenAI-Compatible", isCliBacked: false },
    { id: "claude-code", displayName: "Claude Code", isCliBacked: true },
  ],
  provider_catalog_list: () => catalog,
  provider_connection_secret_hint: () => null,
  provider_connection_test: () => ({ success: true }),
  "plugin:opener|open_url": () => null,
};

const sockets = new Set();
const emit = (event, payload) => {
  const frame = JSON.stringify({ kind: "event", event, payload });
  for (const ws of sockets) ws.send(frame);
};
const envelope = (event) => ({ sessionId: "s1", runId: "r2", workspaceId: "w1", timestamp: Date.now(), event });
function streamReply() {
  const run = { id: "r2", sessionId: "s1", status: "running", startedAt: Date.now() };
  emit("assistant://event", envelope({ type: "run_started", payload: { run } }));
  const reply = "Here is the flow:\n\n```mermaid\ngraph LR\n  UI -->|POST /ipc| Native\n  Native -->|events| UI\n```\n\nAll calls go through one bridge.";
  const message = { id: "m-stream", sessionId: "s1", role: "assistant", content: [], createdAt: Date.now() };
  emit("assistant://event", envelope({ type: "message_created", payload: { message } }));
  let at = 0;
  const timer = setInterval(() => {
    const piece = reply.slice(at, at + 12);
    at += 12;
    if (piece) emit("assistant://event", envelope({ type: "assistant_delta", payload: { message_id: message.id, text: piece } }));
    else {
      clearInterval(timer);
      emit("assistant://event", envelope({ type: "assistant_message_completed", payload: { message: { ...message, content: [text(reply)] } } }));
      emit("assistant://event", envelope({ type: "run_completed", payload: { run: { ...run, status: "completed" } } }));
    }
  }, 60);
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon" };
const server = createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname.startsWith("/ipc/") && req.method === "POST") {
    let body = "";
    for await (const chunk of req) body += chunk;
    const name = decodeURIComponent(url.pathname.slice(5));
    const handler = answers[name];
    res.setHeader("Content-Type", "application/json");
    if (!handler) {
      res.writeHead(400).end(JSON.stringify({ error: `Command ${name} not found` }));
      return;
    }
    res.writeHead(200).end(JSON.stringify(handler(body ? JSON.parse(body) : {}) ?? null));
    return;
  }
  const path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
  let file = join(dist, path);
  if (!file.startsWith(dist)) file = join(dist, "index.html");
  let data;
  try {
    data = await readFile(file);
  } catch {
    file = join(dist, "index.html");
    data = await readFile(file);
  }
  res.writeHead(200, {
    "Content-Type": types[extname(file)] ?? "application/octet-stream",
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' ws://127.0.0.1:*",
  });
  res.end(data);
});
const wss = new WebSocketServer({ server, path: "/ipc/events" });
wss.on("connection", (ws) => {
  sockets.add(ws);
  ws.on("close", () => sockets.delete(ws));
});
server.listen(port, "127.0.0.1", () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
});
export { server, emit };
