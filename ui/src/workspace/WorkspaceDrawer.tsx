import type { AssignedAgent, WorkspaceMemory, WorkspaceSnapshot, WorkspaceTask } from "../bridge/types";
import { TaskActivityPanel } from "./TaskActivity";
import { formatShortDate } from "../shared/format";
import { MeasuredVirtualList } from "../virtual/MeasuredVirtualList";
import type { PanelName } from "./workspaceModel";
import { PlusGlyph } from "../shared/PlusGlyph";
import { ErrorBanner } from "../shared/ErrorBanner";

export interface WorkspaceDrawerProps {
  panel: PanelName;
  snapshot: WorkspaceSnapshot;
  isGeneric: boolean;
  agentAction: string;
  agentError: string;
  onClose: () => void;
  onAddAgent: () => void;
  onEditAgent: (agentId: string) => void;
  onRemoveAgent: (agentId: string) => void;
  onAddFiles: () => void;
  onOpenOutside: (target: "system" | "editor" | "terminal") => void;
  onSelectMemory: (entry: WorkspaceMemory) => void;
  /** The memory or file shown in the preview. */
  previewPath?: string | null;
  /** The artifacts panel's content. */
  artifactsPanel?: React.ReactNode;
  onTasksChanged: () => Promise<void> | void;
  onViewTask: (task: WorkspaceTask) => void;
}

export function WorkspaceDrawer(props: WorkspaceDrawerProps) {
  const { panel, snapshot } = props;
  const canEditAgents = snapshot.kind !== "agent" && !props.isGeneric;
  return (
    <aside className="workspace-drawer" aria-label={`${panel} drawer`}>
      <div className="drawer-header">
        <span className="drawer-title">{panel[0].toUpperCase() + panel.slice(1)}</span>
        <span className="drawer-actions">
          {panel === "artifacts" ? (
            <>
              <button type="button" className="icon-button" title="Add files to the workspace" aria-label="Add files to the workspace" onClick={props.onAddFiles}>
                <PlusGlyph />
              </button>
              <button
                type="button"
                className="icon-button"
                title="Open the workspace folder in your file browser"
                aria-label="Open the workspace folder in your file browser"
                onClick={() => props.onOpenOutside("system")}
              >
                📁
              </button>
              <button
                type="button"
                className="icon-button"
                title="Open the workspace in your editor"
                aria-label="Open the workspace in your editor"
                onClick={() => props.onOpenOutside("editor")}
              >
                ✎
              </button>
              <button
                type="button"
                className="icon-button"
                title="Open a terminal at the workspace folder"
                aria-label="Open a terminal at the workspace folder"
                onClick={() => props.onOpenOutside("terminal")}
              >
                &gt;_
              </button>
            </>
          ) : null}
          {panel === "agents" && canEditAgents ? (
            <button type="button" className="btn btn-small" disabled={!!props.agentAction} onClick={props.onAddAgent}>
              + Add Agent
            </button>
          ) : null}
          <button type="button" className="icon-button" title="Close panel" aria-label="Close panel" onClick={props.onClose}>
            ×
          </button>
        </span>
      </div>
      <div className="drawer-body">
        {panel === "agents" ? (
          <AgentRosterPanel
            agents={snapshot.assignedAgents ?? []}
            editable={canEditAgents}
            busy={!!props.agentAction}
            error={props.agentError}
            onEdit={props.onEditAgent}
            onRemove={props.onRemoveAgent}
          />
        ) : null}
        {panel === "memories" ? (
          <DrawerEntryList
            entries={snapshot.memories ?? []}
            emptyText="The workspace hasn't stored anything in memory yet."
            onSelect={props.onSelectMemory}
            previewPath={props.previewPath}
          />
        ) : null}
        {panel === "artifacts" ? props.artifactsPanel : null}
        {panel === "tasks" ? (
          <TaskActivityPanel workspaceId={snapshot.workspaceId} tasks={snapshot.tasks ?? []} onChanged={props.onTasksChanged} onView={props.onViewTask} />
        ) : null}
      </div>
    </aside>
  );
}

function AgentRosterPanel({
  agents,
  editable,
  busy,
  error,
  onEdit,
  onRemove,
}: {
  agents: AssignedAgent[];
  editable: boolean;
  busy: boolean;
  error: string;
  onEdit: (id: string) => void;
  onRemove: (id: string) => void;
}) {
  const ordered = [...agents.filter((a) => a.isDefault), ...agents.filter((a) => !a.isDefault)];
  if (!editable && !ordered.length) return null;
  return (
    <div className="agent-roster" aria-label="Workspace agents">
      <ErrorBanner error={error} />
      {editable && !ordered.length ? (
        <p className="pane-text">
          The workspace itself is the entry-point agent — its configuration is edited via the gear icon next to the workspace
          title. Agents added here are optional helpers the workspace can call as tools.
        </p>
      ) : null}
      {ordered.map((agent) => (
        <div key={agent.id} className="agent-row">
          <div className="agent-text">
            <div className="agent-name">{agent.isDefault ? "Main" : agent.displayName}</div>
            {agent.agentDescription ? <div className="agent-description">{agent.agentDescription}</div> : null}
          </div>
          {editable ? (
            <div className="agent-actions">
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => onEdit(agent.id)}>
                Edit
              </button>
              {!agent.isDefault ? (
                <button type="button" className="btn btn-small btn-danger" disabled={busy} onClick={() => onRemove(agent.id)}>
                  Remove
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
      ))}
    </div>
  );
}

export function DrawerEntryList<T extends { path: string; name: string; updatedAt?: number | null }>({
  entries,
  emptyText,
  onSelect,
  previewPath = null,
}: {
  entries: T[];
  emptyText: string;
  onSelect: (entry: T) => void;
  /** The entry shown in the preview, marked in the list. */
  previewPath?: string | null;
}) {
  if (!entries.length) return <p className="pane-empty">{emptyText}</p>;
  return (
    <MeasuredVirtualList
      className="drawer-list"
      items={entries}
      itemKey={(entry) => entry.path}
      estimateSize={58}
      overscan={500}
      gap={6}
      renderItem={(entry) => (
        <button
          type="button"
          className={`drawer-entry${entry.path === previewPath ? " previewed" : ""}`}
          aria-current={entry.path === previewPath ? "true" : undefined}
          onClick={() => onSelect(entry)}
        >
          <span className="drawer-entry-name">{entry.name}</span>
          <span className="drawer-entry-path">
            {entry.path}
            {entry.updatedAt ? ` · ${formatShortDate(entry.updatedAt)}` : ""}
          </span>
        </button>
      )}
    />
  );
}
