import { LAYER_CONFIRM, ModalLayer } from "./Modal";

// The overlay answers no key: Escape must not reach the layers below while work runs.
const ignore = () => {};

export function BusyOverlay({ isOpen, title, body }: { isOpen: boolean; title: string; body?: string }) {
  if (!isOpen) return null;
  return (
    <ModalLayer layer={LAYER_CONFIRM} onEscape={ignore} className="busy-layer" role="alertdialog" label={title}>
      <div className="busy-overlay" aria-busy="true" aria-live="assertive">
        <div className="spinner" />
        <div className="dialog-title">{title}</div>
        {body ? <div className="dialog-body">{body}</div> : null}
      </div>
    </ModalLayer>
  );
}
