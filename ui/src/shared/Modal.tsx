import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";

let scrollLocks = 0;

/** Locks the page's scrolling while at least one modal is open. */
export function useBodyScrollLock(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    scrollLocks += 1;
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      scrollLocks -= 1;
      if (scrollLocks === 0) document.body.style.overflow = previous;
    };
  }, [active]);
}

/** A layer drawn into the document body; a click on the backdrop itself closes it. */
export function ModalLayer({
  layer,
  onBackdrop,
  className,
  children,
  label,
  role = "dialog",
}: {
  layer: number;
  onBackdrop?: () => void;
  className?: string;
  children: ReactNode;
  label?: string;
  role?: string;
}) {
  useBodyScrollLock(true);
  return createPortal(
    <div
      className={`modal-backdrop ${className ?? ""}`}
      style={{ zIndex: layer }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) (e.currentTarget as HTMLElement).dataset.pressed = "1";
      }}
      onClick={(e) => {
        const started = (e.currentTarget as HTMLElement).dataset.pressed === "1";
        (e.currentTarget as HTMLElement).dataset.pressed = "";
        if (e.target === e.currentTarget && started) onBackdrop?.();
      }}
    >
      <div className="modal-box" role={role} aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>,
    document.body,
  );
}

export const LAYER_SETTINGS = 10000;
export const LAYER_SUBDIALOG = 10001;
export const LAYER_DROPDOWN = 10002;
export const LAYER_CONFIRM = 10010;
