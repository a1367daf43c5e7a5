import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { workspaceReadFileBase64 } from "../bridge/commands";
import type { ImagePart } from "../bridge/types";
import { formatElapsed } from "../shared/format";
import { LAYER_LIGHTBOX, useModalFocus } from "../shared/Modal";
import { thinkingPreview } from "./transcriptModel";

export function ThinkingBlock({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  if (!text) return null;
  const { preview, truncated } = thinkingPreview(text);
  return (
    <div className="thinking-block">
      <button type="button" className="thinking-header" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <span aria-hidden="true">💭</span> <span className="thinking-label">Thinking</span>
        {!open ? <span className="thinking-preview">{preview + (truncated ? "…" : "")}</span> : null}
        <span className="thinking-chevron">{open ? "▾" : "▸"}</span>
      </button>
      {open ? <pre className="thinking-text">{text}</pre> : null}
    </div>
  );
}

export function ImageAttachment({ workspaceId, part }: { workspaceId: string; part: ImagePart }) {
  const [state, setState] = useState<{ key: string; src: string | null; failed: boolean }>({ key: "", src: null, failed: false });
  const [zoomed, setZoomed] = useState(false);
  const key = `${workspaceId}:${part.path}`;
  useEffect(() => {
    let current = true;
    setState({ key, src: null, failed: false });
    workspaceReadFileBase64(workspaceId, part.path).then(
      (file) => current && setState({ key, src: `data:${file.mime};base64,${file.base64}`, failed: false }),
      () => current && setState({ key, src: null, failed: true }),
    );
    return () => {
      current = false;
    };
  }, [key, workspaceId, part.path]);
  if (state.failed) return <div className="image-unavailable">Image unavailable</div>;
  if (!state.src) return <div className="image-placeholder" />;
  const alt = part.filename || "attached image";
  const open = () => setZoomed(true);
  return (
    <>
      <img
        className="image-attachment"
        src={state.src}
        alt={alt}
        title="Click to zoom"
        role="button"
        tabIndex={0}
        onClick={open}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            open();
          }
        }}
      />
      {zoomed ? <ImageLightbox src={state.src} alt={alt} onClose={() => setZoomed(false)} /> : null}
    </>
  );
}

export function ImageLightbox({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, { layer: LAYER_LIGHTBOX, onEscape: onClose });
  return createPortal(
    <div ref={box} className="lightbox" role="dialog" aria-modal="true" aria-label={alt} tabIndex={-1} onClick={onClose}>
      <img src={src} alt={alt} onClick={(e) => e.stopPropagation()} />
      <button type="button" className="lightbox-close" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </div>,
    document.body,
  );
}

export function RunningIndicator({ runStartedAt }: { runStartedAt: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="running-indicator">
      <img src="/icon.svg" alt="Vexa" width={20} height={20} />
      {runStartedAt !== null ? <span className="running-elapsed">{formatElapsed(now - runStartedAt)}</span> : null}
    </div>
  );
}
