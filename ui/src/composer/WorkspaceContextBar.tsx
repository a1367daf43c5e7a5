import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import * as api from "../bridge/commands";
import type { McpServerView, ProviderConnection } from "../bridge/types";
import { errorText } from "../bridge/errors";
import {
  MCP_SERVERS_CHANGED,
  PROVIDER_CONNECTIONS_CHANGED,
  WORKSPACE_SETTINGS_CHANGED,
  broadcast,
  openGlobalSettings,
} from "../signals/pageSignals";
import {
  addServer,
  barNotice,
  barSelection,
  chipState,
  connectionLabel,
  mcpUpdate,
  nextTimedChange,
  removeServer,
  toggleServer,
  type McpLists,
  type TurnedOff,
} from "./contextBarLogic";
import type { McpServerStatus } from "../workspace/workspaceModel";
import { mcpServerStartStore, useMcpServerStartStore } from "../stores/assistantStore";
import { startsOutdatedBy } from "../stores/mcpServerStarts";
import { McpServerAvatar } from "./McpServerAvatar";
import { McpServerSelector } from "./McpServerSelector";
import { reportFailure } from "../layout/sessionEnded";

const SNAPSHOT_OPTIONS = { includeSessionPayload: false, includeFiles: false };

/** Above the composer: the workspace's connection and the MCP servers of its conversation. */
export function WorkspaceContextBar({ workspaceId }: { workspaceId: string }) {
  const [agent, setAgent] = useState(false);
  const [lists, setListsState] = useState<McpLists>({ attachedIds: [], disabledIds: [] });
  const [connectionId, setConnectionId] = useState("");
  const [servers, setServers] = useState<McpServerView[]>([]);
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selectorOpen, setSelectorOpen] = useState(false);
  const listsRef = useRef(lists);
  const version = useRef(0);
  const current = useRef(workspaceId);
  current.current = workspaceId;
  const starts = useMcpServerStartStore((s) => s.starts);
  const [turnedOff, setTurnedOff] = useState<TurnedOff | null>(null);
  const badges = useRef(new Map<string, HTMLElement>());
  // Re-drawn when a shown notice or badge word runs out.
  const [, setTick] = useState(0);
  const now = Date.now();
  const timedChange = nextTimedChange(starts, turnedOff, now);
  useEffect(() => {
    if (timedChange === null) return;
    const timer = setTimeout(() => setTick((t) => t + 1), timedChange + 20);
    return () => clearTimeout(timer);
  }, [timedChange]);
  useEffect(() => setTurnedOff(null), [workspaceId]);

  const setLists = (next: McpLists) => {
    listsRef.current = next;
    version.current += 1;
    setListsState(next);
  };

  const loadSnapshot = useCallback(async () => {
    const id = workspaceId;
    try {
      const snapshot = await api.workspaceGetSnapshot(id, SNAPSHOT_OPTIONS);
      if (current.current !== id) return;
      const selection = barSelection(snapshot);
      setAgent(selection.agent);
      setLists({ attachedIds: selection.attachedIds, disabledIds: selection.disabledIds });
      setConnectionId(selection.connectionId);
    } catch {
      // the bar keeps what it shows
    }
  }, [workspaceId]);

  // When the lists were last asked for: a start that failed later may have left its server
  // needing a sign-in, which only its view says.
  const listsReadAt = useRef(0);
  const loadLists = useCallback(async () => {
    const readAt = Date.now();
    listsReadAt.current = readAt;
    try {
      const [serverList, connectionList] = await Promise.all([
        api.getMcpServers(),
        api.providerConnectionList().catch(() => [] as ProviderConnection[]),
      ]);
      mcpServerStartStore.forget(startsOutdatedBy(useMcpServerStartStore.getState().starts, serverList ?? [], readAt));
      setServers(serverList ?? []);
      setConnections(connectionList ?? []);
    } catch {
      setServers([]);
      setConnections([]);
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void loadSnapshot();
    const onChange = () => void loadSnapshot();
    window.addEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
    return () => window.removeEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
  }, [loadSnapshot]);

  useEffect(() => {
    if (Object.values(starts).some((s) => s.status === "unavailable" && s.at > listsReadAt.current)) void loadLists();
  }, [starts, loadLists]);

  useEffect(() => {
    void loadLists();
    const onChange = () => void loadLists();
    window.addEventListener(MCP_SERVERS_CHANGED, onChange);
    window.addEventListener(PROVIDER_CONNECTIONS_CHANGED, onChange);
    return () => {
      window.removeEventListener(MCP_SERVERS_CHANGED, onChange);
      window.removeEventListener(PROVIDER_CONNECTIONS_CHANGED, onChange);
    };
  }, [loadLists]);

  const changeMcp = async (next: McpLists) => {
    if (agent) return;
    const previous = listsRef.current;
    setLists(next);
    const mine = version.current;
    const update = mcpUpdate(next);
    try {
      await api.workspaceUpdateSessionMcp(workspaceId, update.mcpServerIds, update.disabledMcpServerIds);
    } catch (error) {
      reportFailure("[WorkspaceContextBar] Failed to persist MCP change:", error);
      if (version.current === mine && current.current === workspaceId) setLists(previous);
    }
  };

  const chooseConnection = (id: string) => {
    setConnectionId(id);
    api.workspaceSetProvider(workspaceId, id).catch((error) => reportFailure("[WorkspaceContextBar] Failed to set provider:", error));
  };

  const enabledConnections = connections.filter((c) => c.enabled);
  const enabledServers = servers.filter((s) => s.enabled);
  const shownServers = lists.attachedIds
    .map((id) => servers.find((s) => s.id === id))
    .filter((s): s is McpServerView => !!s);
  const showPicker = !agent && enabledConnections.length > 0;
  const showMissing = !agent && loaded && enabledConnections.length === 0;
  const showAdd = !agent && enabledServers.length > 0;

  const scroller = useRef<HTMLDivElement>(null);
  const [fade, setFade] = useState({ left: false, right: false });
  const updateFade = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollWidth - el.clientWidth - el.scrollLeft > 1;
    setFade((f) => (f.left === left && f.right === right ? f : { left, right }));
  }, []);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    updateFade();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(updateFade);
    observer?.observe(el);
    const onWheel = (e: WheelEvent) => {
      if (el.scrollWidth <= el.clientWidth || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      el.scrollLeft += e.deltaY;
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      observer?.disconnect();
      el.removeEventListener("wheel", onWheel);
    };
  });

  if (!showPicker && !showMissing && !showAdd && shownServers.length === 0) return null;

  const chosen = enabledConnections.some((c) => c.id === connectionId) ? connectionId : (enabledConnections[0]?.id ?? "");

  const notice = barNotice({ servers: shownServers as McpServerStatus[], disabledIds: lists.disabledIds, starts, turnedOff, now });
  const undo = (serverId: string) => {
    setTurnedOff(null);
    if (listsRef.current.disabledIds.includes(serverId)) void changeMcp(toggleServer(listsRef.current, serverId));
    badges.current.get(serverId)?.focus();
  };
  // The retry starts the servers again now; their badges say how it goes, and the focus
  // waits on the first of them while the notice's button goes away.
  const retry = async (ids: string[]) => {
    if (ids.length) badges.current.get(ids[0])?.focus();
    await Promise.all(
      ids.map(async (id) => {
        const serverName = servers.find((s) => s.id === id)?.name ?? "";
        const note = (status: "starting" | "ready" | "unavailable", error: string | null = null) =>
          mcpServerStartStore.note(id, { status, serverName, error, runId: null, at: Date.now() });
        note("starting");
        try {
          const view = await api.retryMcpServer(id);
          if (view?.connectionError) note("unavailable", view.connectionError);
          else note("ready");
        } catch (error) {
          note("unavailable", errorText(error, "The server could not start."));
        }
      }),
    );
    broadcast(MCP_SERVERS_CHANGED);
  };

  return (
    <div className={`context-bar${fade.left ? " fade-left" : ""}${fade.right ? " fade-right" : ""}`} onClick={(e) => e.stopPropagation()}>
      <div className={`context-notice${notice ? ` context-notice-${notice.kind}` : ""}`} role="status">
        {notice ? (
          <>
            {notice.kind === "starting" ? <span className="mcp-badge-spinner" aria-hidden="true" /> : null}
            <span className="context-notice-text">{notice.text}</span>
            {notice.kind === "undo" && notice.serverId ? (
              <button type="button" className="btn btn-small" onClick={() => undo(notice.serverId as string)}>
                Turn on again
              </button>
            ) : null}
            {notice.kind === "sign_in" && notice.serverId ? (
              <button
                type="button"
                className="btn btn-small"
                onClick={() => openGlobalSettings({ tab: "mcp_servers", mcpSignIn: notice.serverId })}
              >
                Sign in
              </button>
            ) : null}
            {notice.kind === "unavailable" && notice.retryIds?.length ? (
              <button type="button" className="btn btn-small" onClick={() => void retry(notice.retryIds as string[])}>
                Retry
              </button>
            ) : null}
          </>
        ) : null}
      </div>
      <div ref={scroller} className="context-bar-scroll" onScroll={updateFade}>
        {showPicker ? (
          <select
            className="context-connection"
            aria-label="Provider connection"
            value={chosen}
            onChange={(e) => chooseConnection(e.target.value)}
          >
            {enabledConnections.map((c) => (
              <option key={c.id} value={c.id}>
                {connectionLabel(c)}
              </option>
            ))}
          </select>
        ) : null}
        {showMissing ? (
          <button
            type="button"
            className="context-badge provider-missing"
            title="No AI provider is configured yet — click to add one"
            onClick={() => openGlobalSettings({ tab: "provider", providerAction: "new" })}
          >
            Configure a provider first
          </button>
        ) : null}
        {shownServers.map((server) => {
          const disabled = lists.disabledIds.includes(server.id);
          const chip = chipState(server as McpServerStatus, { agent, disabled, start: starts[server.id], now });
          const toggle = () => {
            const turningOff = !listsRef.current.disabledIds.includes(server.id);
            setTurnedOff(turningOff ? { serverId: server.id, at: Date.now() } : null);
            void changeMcp(toggleServer(listsRef.current, server.id));
          };
          return (
            <span
              key={server.id}
              ref={(el) => {
                if (el) badges.current.set(server.id, el);
                else badges.current.delete(server.id);
              }}
              className={`context-badge mcp-badge mcp-${chip.status}${disabled ? " disabled" : ""}${chip.status === "unavailable" ? " failed" : ""}`}
              title={chip.title}
              role={agent ? undefined : "button"}
              aria-pressed={agent ? undefined : !disabled}
              tabIndex={agent ? undefined : 0}
              onClick={agent ? undefined : toggle}
              onKeyDown={
                agent
                  ? undefined
                  : (e: KeyboardEvent) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        toggle();
                      }
                    }
              }
            >
              <McpServerAvatar server={server} disabled={disabled} />
              <span className="mcp-badge-name">{server.name}</span>
              {chip.status === "starting" ? <span className="mcp-badge-spinner" aria-hidden="true" /> : null}
              {chip.tag ? <span className="mcp-badge-tag">{chip.status === "unavailable" ? `⚠ ${chip.tag}` : chip.tag}</span> : null}
            </span>
          );
        })}
        {showAdd ? (
          <button type="button" className="context-badge add-mcp" onClick={() => setSelectorOpen(true)}>
            Add MCP
          </button>
        ) : null}
      </div>
      {selectorOpen ? (
        <McpServerSelector
          servers={enabledServers}
          attachedIds={lists.attachedIds}
          disabledIds={lists.disabledIds}
          onAdd={(id) => changeMcp(addServer(listsRef.current, id))}
          onRemove={(id) => changeMcp(removeServer(listsRef.current, id))}
          onClose={() => setSelectorOpen(false)}
        />
      ) : null}
    </div>
  );
}
