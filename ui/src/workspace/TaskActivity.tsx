// The workspace's delegated tasks: the drawer's activity list, where a failed or blocked
// task is marked reviewed or its log opened, and the banner counting those that need the user.
import { useState } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { WorkspaceTask } from "../bridge/types";
import { attentionHeadline, formatRelativeAge, taskNeedsAttention, taskStatusShown, taskSummaryLine } from "./taskLogic";
import { ErrorBanner } from "../shared/ErrorBanner";

function StatusChip({ task }: { task: WorkspaceTask }) {
  const { label, tone } = taskStatusShown(task);
  return (
    <span className={`chip task-status task-status-${tone}`}>
      {tone === "limit" ? <span aria-hidden="true">⏳ </span> : null}
      {label}
    </span>
  );
}

/** What the task's run ended with that its reply says too (a reply cut short, a file refused). */
function TaskNotices({ task }: { task: WorkspaceTask }) {
  const { notices } = taskStatusShown(task);
  if (!notices.length) return null;
  return (
    <ul className="task-notices">
      {notices.map((text, i) => (
        <li key={i} className="task-notice">
          <span aria-hidden="true">⚠</span> {text}
        </li>
      ))}
    </ul>
  );
}

export function TaskActivityPanel({
  workspaceId,
  tasks,
  onChanged,
  onView,
}: {
  workspaceId: string;
  tasks: WorkspaceTask[];
  onChanged: () => Promise<void> | void;
  onView: (task: WorkspaceTask) => void;
}) {
  const [acking, setAcking] = useState<string | null>(null);
  const [error, setError] = useState("");

  const markReviewed = async (task: WorkspaceTask) => {
    if (acking) return;
    setAcking(task.id);
    setError("");
    try {
      await api.workspaceAcknowledgeTask(workspaceId, task.id);
      await onChanged();
    } catch (e) {
      setError(errorText(e, "Failed to acknowledge task."));
    } finally {
      setAcking(null);
    }
  };

  return (
    <section className="task-activity" aria-label="Workspace task activity">
      <div className="task-activity-header">
        <h2>Task Activity</h2>
        <span className="pane-text">{tasks.length} recent</span>
      </div>
      <ErrorBanner error={error} />
      {tasks.length === 0 ? <p className="pane-empty">No delegated tasks yet.</p> : null}
      <ul className="task-list">
        {tasks.map((task) => {
          const summary = taskSummaryLine(task);
          const attention = taskNeedsAttention(task);
          return (
            <li key={task.id} className="task-row" data-task-id={task.id}>
              <div className="task-row-head">
                <span className="task-title">{task.title}</span>
                <StatusChip task={task} />
              </div>
              <div className="task-meta">
                {task.assignedAgentDisplayName ?? ""} · {formatRelativeAge(task.updatedAt)}
              </div>
              {summary ? <div className="task-summary">{summary}</div> : null}
              <TaskNotices task={task} />
              <div className="task-actions">
                {attention ? (
                  <button type="button" className="btn btn-small" disabled={acking === task.id} onClick={() => void markReviewed(task)}>
                    Mark reviewed
                  </button>
                ) : null}
                {task.sessionId ? (
                  <button type="button" className="btn btn-small" onClick={() => onView(task)}>
                    View log
                  </button>
                ) : null}
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function TaskAttentionBanner({ tasks }: { tasks: WorkspaceTask[] }) {
  const needing = tasks.filter(taskNeedsAttention);
  if (needing.length === 0) return null;
  const first = needing[0];
  const summary = taskSummaryLine(first);
  return (
    <section className="banner banner-warning task-attention" aria-label="Workspace attention">
      <strong>{attentionHeadline(needing.length)}</strong> <StatusChip task={first} /> <span className="task-title">{first.title}</span>
      {summary ? <div className="task-summary">{summary}</div> : null}
    </section>
  );
}
