import { useRef, type ReactNode } from "react";
import { LAYER_CONFIRM, ModalLayer } from "./Modal";

export interface ConfirmDialogProps {
  isOpen: boolean;
  title: string;
  body: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  confirmTone?: "primary" | "danger";
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

const ignore = () => {};

export function ConfirmDialog(props: ConfirmDialogProps) {
  if (!props.isOpen) return null;
  return <ConfirmDialogBox {...props} />;
}

function ConfirmDialogBox({
  title,
  body,
  confirmLabel = "Confirm",
  cancelLabel = "Cancel",
  confirmTone = "primary",
  busy = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <ModalLayer
      layer={LAYER_CONFIRM}
      onBackdrop={busy ? undefined : onCancel}
      onEscape={busy ? ignore : onCancel}
      initialFocus={cancelRef}
      className="confirm-layer"
      label={title}
    >
      <div className="confirm-dialog">
        <h2 className="dialog-title">{title}</h2>
        <div className="dialog-body">{body}</div>
        <div className="dialog-actions">
          <button ref={cancelRef} type="button" className="btn" disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </button>
          <button
            type="button"
            className={`btn ${confirmTone === "danger" ? "btn-danger" : "btn-primary"}`}
            disabled={busy}
            onClick={onConfirm}
          >
            {busy ? "Working…" : confirmLabel}
          </button>
        </div>
      </div>
    </ModalLayer>
  );
}
