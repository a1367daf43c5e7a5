import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { listen } from "../bridge/transport";
import type { AssistantEventEnvelope, PathGrantRequest, PermissionRequest, WorkspaceTaskEvent } from "../bridge/types";
import {
  PERMISSION_TOAST_MS,
  TASK_TOAST_MS,
  pathGrantToast,
  permissionToast,
  pushToast,
  questionToast,
  questionToastId,
  taskToast,
  workspaceOnScreen,
  type Toast,
} from "./toasts";

function useToastList(lifetimeMs: number) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const list = useRef<Toast[]>([]);

  const remove = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    list.current = list.current.filter((t) => t.id !== id);
    setToasts(list.current);
  }, []);

  const push = useCallback(
    (toast: Toast, replaces: (other: Toast) => boolean) => {
      const { list: next, dropped } = pushToast(list.current, toast, replaces);
      for (const old of dropped) {
        const timer = timers.current.get(old.id);
        if (timer) clearTimeout(timer);
        timers.current.delete(old.id);
      }
      list.current = next;
      setToasts(next);
      timers.current.set(toast.id, setTimeout(() => remove(toast.id), lifetimeMs));
    },
    [lifetimeMs, remove],
  );

  useEffect(
    () => () => {
      timers.current.forEach((timer) => clearTimeout(timer));
      timers.current.clear();
    },
    [],
  );
  return { toasts, push, remove };
}

function useEvent<T>(name: string, handler: (payload: T) => void) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    listen<T>(name, ({ payload }) => ref.current(payload)).then((unlisten) => {
      if (ended) unlisten();
      else stop = unlisten;
    });
    return () => {
      ended = true;
      stop?.();
    };
  }, [name]);
}

function ToastStack({ label, toasts, onRemove }: { label: string; toasts: Toast[]; onRemove: (id: string) => void }) {
  const navigate = useNavigate();
  if (!toasts.length) return null;
  return (
    <div className="toast-stack" role="status" aria-live="polite" aria-label={label}>
      {toasts.map((toast) => (
        <div key={toast.id} className="toast">
          <div className="toast-head">
            <span className="toast-title">{toast.title}</span>
            <span className={`toast-badge${toast.critical ? " toast-badge-critical" : ""}`}>{toast.badge}</span>
          </div>
          <div className="toast-body">{toast.body}</div>
          <div className="toast-actions">
            <button
              type="button"
              className="btn btn-small btn-primary"
              onClick={() => {
                navigate(`/workspace/${encodeURIComponent(toast.workspaceId)}`);
                onRemove(toast.id);
              }}
            >
              Open workspace
            </button>
            <button type="button" className="btn btn-small" aria-label="Dismiss notification" onClick={() => onRemove(toast.id)}>
              Dismiss
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

export function PermissionNotificationStack() {
  const location = useLocation();
  const path = useRef(location.pathname);
  path.current = location.pathname;
  const { toasts, push, remove } = useToastList(PERMISSION_TOAST_MS);
  const show = (toast: Toast | null) => {
    if (!toast || workspaceOnScreen(path.current) === toast.workspaceId) return;
    push(toast, (other) => other.id === toast.id);
  };
  useEvent<PermissionRequest>("permissions://request", (p) => show(permissionToast(p)));
  useEvent<PathGrantRequest>("path-grants://request", (p) => show(pathGrantToast(p)));
  // An agent's question waits for the user as a permission does; once answered (or its run
  // ended) it no longer does.
  useEvent<AssistantEventEnvelope>("assistant://event", (envelope) => {
    const type = envelope?.event?.type;
    if (type === "ask_user_requested") show(questionToast(envelope));
    else if (type === "ask_user_resolved") {
      const pendingId = (envelope.event.payload as { pending_id?: unknown } | null)?.pending_id;
      if (typeof pendingId === "string") remove(questionToastId(pendingId));
    }
  });
  return <ToastStack label="Permission notifications" toasts={toasts} onRemove={remove} />;
}

export function WorkspaceNotificationStack() {
  const { toasts, push, remove } = useToastList(TASK_TOAST_MS);
  useEvent<WorkspaceTaskEvent>("workspace://task-attention", (payload) => {
    const toast = taskToast(payload);
    if (toast) push(toast, (other) => other.taskId === toast.taskId);
  });
  return <ToastStack label="Workspace notifications" toasts={toasts} onRemove={remove} />;
}
