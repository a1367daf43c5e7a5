// The side panel that shows one workspace file with the viewer of its kind.
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { formatShortDate } from "../../shared/format";
import { saveFileDialog } from "../../shared/fileDialogs";
import { openExternalUrl } from "../../shared/openExternalUrl";
import { MarkdownContent } from "../../markdown/MarkdownContent";
import { ChunkedCode } from "./ChunkedCode";
import {
  buildHtmlPreviewDocument,
  fileReader,
  isWorkspaceLink,
  newPreviewKey,
  previewLinkAction,
  resolveWorkspaceHref,
  withLinkRouter,
} from "./htmlPreview";
import { downloadName, fileKindOf, isPreviewableImage, languageForPath } from "./previewModel";
import { reportFailure } from "../../layout/sessionEnded";

export interface PreviewEntry {
  path: string;
  name: string;
  viewer?: string | null;
  updatedAt?: number | null;
}

export interface FilePreviewPanelProps {
  workspaceId: string;
  kind: "artifact" | "memory";
  entry: PreviewEntry | null;
  onClose: () => void;
  onNavigate?: (path: string) => void;
  onDelete?: () => void;
  maximized?: boolean;
  onMaximizedChange?: (maximized: boolean) => void;
}

const messageOf = errorText;

// Drawn, not a character: the page's fonts have no glyph for the usual copy sign.
function CopyGlyph() {
  return (
    <svg className="icon-svg" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
      <path d="M10.5 3.5v-.5A1.5 1.5 0 0 0 9 1.5H3A1.5 1.5 0 0 0 1.5 3v6A1.5 1.5 0 0 0 3 10.5h.5" />
    </svg>
  );
}

export function WorkspaceFilePreviewPanel(props: FilePreviewPanelProps) {
  const { workspaceId, entry } = props;
  const path = entry?.path ?? "";
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  // A failed action (copy, open, download) says so above the file, which stays shown; the
  // note goes with the next action or another file.
  const [actionError, setActionError] = useState("");
  const [readFailed, setReadFailed] = useState(false);
  const [file, setFile] = useState<{ content: string; viewer: string; path: string; truncated: boolean } | null>(null);
  const [mode, setMode] = useState<"preview" | "source">("preview");
  const [previewDocument, setPreviewDocument] = useState<string | null>(null);
  const [building, setBuilding] = useState(false);
  const [contentCopied, setContentCopied] = useState(false);
  const [copiedField, setCopiedField] = useState<"name" | "path" | null>(null);
  const [saving, setSaving] = useState(false);
  const [armedDeletePath, setArmedDeletePath] = useState<string | null>(null);
  const [maximizedOwn, setMaximizedOwn] = useState(false);
  const maximized = props.maximized ?? maximizedOwn;
  const frameRef = useRef<HTMLIFrameElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef({ path, file, onNavigate: props.onNavigate });
  current.current = { path, file, onNavigate: props.onNavigate };
  // The document shown in the frame, under a key of its own; it is sent once per frame.
  const framed = useMemo(() => {
    if (previewDocument === null) return null;
    const key = newPreviewKey();
    return { key, html: withLinkRouter(previewDocument, key) };
  }, [previewDocument]);
  const frameDocument = useRef(framed);
  frameDocument.current = framed;
  const sentTo = useRef<HTMLIFrameElement | null>(null);

  useEffect(() => {
    setMode("preview");
    setCopiedField(null);
    setContentCopied(false);
    setArmedDeletePath(null);
  }, [path]);

  // A picture is read whole as its bytes and shown as an image.
  const [picture, setPicture] = useState<string | null>(null);
  useEffect(() => {
    if (!path) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError("");
    setActionError("");
    setReadFailed(false);
    setFile(null);
    setPicture(null);
    setPreviewDocument(null);
    if (isPreviewableImage(path)) {
      api
        .workspaceReadFileBase64(workspaceId, path)
        .then((r) => live && setPicture(`data:${r.mime};base64,${r.base64}`))
        .catch((e) => {
          if (!live) return;
          setError(errorText(e, "Failed to read file."));
          setReadFailed(true);
        })
        .finally(() => {
          if (live) setLoading(false);
        });
      return () => {
        live = false;
      };
    }
    api
      .workspaceReadFile(workspaceId, path)
      .then((r) => {
        // The native side reads at most the first 200,000 bytes and marks a longer file.
        const truncated = (r as { truncated?: boolean }).truncated === true;
        if (live) setFile({ content: r.content ?? "", viewer: r.viewer || entry?.viewer || "text", path, truncated });
      })
      .catch((e) => {
        if (!live) return;
        setError(errorText(e, "Failed to read file."));
        setReadFailed(true);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [workspaceId, path, entry?.viewer]);

  const kind = fileKindOf(file?.viewer ?? entry?.viewer, file?.path ?? path);

  useEffect(() => {
    if (!file || mode !== "preview" || kind !== "html") return;
    let live = true;
    setBuilding(true);
    setPreviewDocument(null);
    buildHtmlPreviewDocument(workspaceId, file.path, file.content)
      .catch(() => file.content)
      .then((doc) => {
        if (live) setPreviewDocument(doc);
      })
      .finally(() => {
        if (live) setBuilding(false);
      });
    return () => {
      live = false;
    };
  }, [file, mode, kind, workspaceId]);

  // Messages from the preview frame: only from that frame's window. Its shell gets the
  // document once; after that only the router's reports of the user's link clicks count.
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const frame = frameRef.current;
      if (!frame || e.source !== frame.contentWindow) return;
      const shown = frameDocument.current;
      const data = e.data as { type?: unknown } | null;
      if (data && typeof data === "object" && data.type === "vexa-html-preview-ready") {
        if (shown === null || sentTo.current === frame) return;
        sentTo.current = frame;
        frame.contentWindow?.postMessage({ type: "vexa-html-preview-document", html: shown.html }, "*");
        return;
      }
      const action = previewLinkAction(e.data, shown?.key, window.location.href);
      if (action?.kind === "external") {
        openExternalUrl(action.url).catch((err) => reportFailure("[WorkspaceFilePreviewPanel] Failed to open external URL:", err));
      } else if (action?.kind === "internal") {
        const nav = current.current.onNavigate;
        if (!nav) return;
        const target = resolveWorkspaceHref(current.current.file?.path ?? current.current.path, action.href);
        if (target) nav(target);
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);

  // Relative images of a Markdown file are read from the workspace, beside the file.
  const filePath = file?.path ?? path;
  const imageSource = useMemo(() => {
    const reader = fileReader(workspaceId);
    return (src: string) => (isWorkspaceLink(src) ? reader.dataUri(resolveWorkspaceHref(filePath, src)) : null);
  }, [workspaceId, filePath]);

  useEffect(() => {
    if (!armedDeletePath) return;
    const t = setTimeout(() => setArmedDeletePath(null), 3000);
    return () => clearTimeout(t);
  }, [armedDeletePath]);

  if (!entry) return null;
  const canCopy = !loading && !error && !!file && typeof file.content === "string" && file.content.length > 0;
  const kindLabel = props.kind === "memory" ? "Memory" : "Artifact";

  const copyField = (field: "name" | "path", value: string) => {
    if (!value) return;
    navigator.clipboard?.writeText(value).catch(() => undefined);
    setCopiedField(field);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopiedField(null), 1200);
  };
  const copyContent = async () => {
    setActionError("");
    try {
      await navigator.clipboard.writeText(file?.content ?? "");
      setContentCopied(true);
      setTimeout(() => setContentCopied(false), 1200);
    } catch (e) {
      setActionError(messageOf(e, "Failed to copy."));
    }
  };
  const open = async (target: "editor" | "system") => {
    setActionError("");
    try {
      await api.openWorkspacePath(workspaceId, path, target);
    } catch (e) {
      const fallback = target === "editor" ? "Failed to open in editor." : "Failed to open with the system app.";
      setActionError(typeof e === "string" ? e : messageOf(e, fallback));
    }
  };
  const download = async () => {
    setActionError("");
    setSaving(true);
    try {
      const destination = await saveFileDialog({ defaultPath: downloadName(entry) });
      if (typeof destination === "string" && destination) await api.workspaceDownloadFile(workspaceId, path, destination);
    } catch (e) {
      setActionError(messageOf(e, "Failed to download."));
    } finally {
      setSaving(false);
    }
  };
  const onDeleteClick = () => {
    if (armedDeletePath === path) {
      setArmedDeletePath(null);
      props.onDelete?.();
    } else setArmedDeletePath(path);
  };
  const interceptLink = (e: React.MouseEvent) => {
    const anchor = (e.target as Element | null)?.closest?.("a");
    const raw = anchor?.getAttribute("href") ?? "";
    if (!anchor || !props.onNavigate || !isWorkspaceLink(raw)) return;
    const target = resolveWorkspaceHref(file?.path ?? path, raw);
    if (!target) return;
    e.preventDefault();
    e.stopPropagation();
    props.onNavigate(target);
  };

  let body: React.ReactNode;
  if (loading) body = <p className="preview-note">Loading…</p>;
  else if (error && readFailed)
    body = (
      <div className="preview-error">
        <p>{error}</p>
        <button type="button" className="btn btn-small" onClick={() => void open("system")}>
          Open with the system app
        </button>
      </div>
    );
  else if (error) body = <p className="preview-error">{error}</p>;
  else if (picture)
    body = (
      <div className="preview-image">
        <img src={picture} alt={entry?.name || path} />
      </div>
    );
  else if (!file?.content) body = <p className="preview-note">This file is empty.</p>;
  else if (kind === "markdown")
    body = (
      <div onClickCapture={interceptLink} onAuxClickCapture={interceptLink}>
        <MarkdownContent content={file.content} imageSource={imageSource} />
      </div>
    );
  else if (kind === "html" && mode === "preview")
    body =
      building || previewDocument === null ? (
        <p className="preview-note">Loading preview…</p>
      ) : (
        <iframe
          key={previewDocument}
          ref={frameRef}
          className="preview-frame"
          title={`${path} preview`}
          sandbox="allow-scripts"
          referrerPolicy="no-referrer"
          src="/preview-frame"
        />
      );
  else if (kind === "html") body = <ChunkedCode language="markup" code={file.content} />;
  else if (kind === "json") {
    let pretty = file.content;
    try {
      pretty = JSON.stringify(JSON.parse(file.content), null, 2);
    } catch {
      // shown as it is
    }
    body = <ChunkedCode language="json" code={pretty} />;
  } else body = <ChunkedCode language={languageForPath(path)} code={file.content} />;

  return (
    <section className={`preview-panel${maximized ? " maximized" : ""}`} role="region" aria-label={`${kindLabel}: ${entry.name}`}>
      <header className="preview-header">
        <button
          type="button"
          className="preview-name"
          title={copiedField === "name" ? "Copied!" : `${entry.name} — click to copy file name`}
          onClick={() => copyField("name", entry.name)}
        >
          {entry.name}
        </button>
        {copiedField === "name" ? <span className="status-tag">Copied</span> : null}
        <span className="pill">{kindLabel}</span>
        <span className="preview-actions">
          <button type="button" className="icon-button" title="Open in editor" aria-label="Open in editor" disabled={!path} onClick={() => void open("editor")}>
            ✎
          </button>
          <button
            type="button"
            className="icon-button"
            title={contentCopied ? "Copied!" : "Copy raw content"}
            aria-label="Copy raw content"
            disabled={!canCopy}
            onClick={() => void copyContent()}
          >
            {contentCopied ? "✓" : <CopyGlyph />}
          </button>
          <button
            type="button"
            className="icon-button"
            title={saving ? "Saving…" : "Download file"}
            aria-label="Download file"
            disabled={!canCopy || saving}
            onClick={() => void download()}
          >
            ⤓
          </button>
          {props.onDelete ? (
            <button
              type="button"
              className={`icon-button${armedDeletePath === path ? " armed" : ""}`}
              title={armedDeletePath === path ? "Click again to delete" : "Delete file"}
              aria-label={armedDeletePath === path ? "Click again to delete" : "Delete file"}
              disabled={!path}
              onClick={onDeleteClick}
            >
              🗑
            </button>
          ) : null}
          <button
            type="button"
            className="icon-button"
            title={maximized ? "Restore preview size" : "Maximize preview"}
            aria-label={maximized ? "Restore preview size" : "Maximize preview"}
            aria-pressed={maximized}
            onClick={() => (props.onMaximizedChange ? props.onMaximizedChange(!maximized) : setMaximizedOwn(!maximized))}
          >
            ⤢
          </button>
          <button type="button" className="icon-button" title="Close preview" aria-label="Close preview" onClick={props.onClose}>
            ×
          </button>
        </span>
      </header>
      {path || entry.updatedAt ? (
        <div className="preview-meta">
          {path ? (
            <button type="button" className="preview-path" title={copiedField === "path" ? "Copied!" : `${path} — click to copy path`} onClick={() => copyField("path", path)}>
              {path}
            </button>
          ) : null}
          {copiedField === "path" ? <span className="status-tag">Copied</span> : null}
          {entry.updatedAt ? <span>· {formatShortDate(entry.updatedAt)}</span> : null}
          {kind === "html" ? (
            <span className="segmented" role="group" aria-label="HTML view mode">
              <button type="button" aria-pressed={mode === "preview"} className={mode === "preview" ? "active" : ""} onClick={() => setMode("preview")}>
                Preview
              </button>
              <button type="button" aria-pressed={mode === "source"} className={mode === "source" ? "active" : ""} onClick={() => setMode("source")}>
                Source
              </button>
            </span>
          ) : null}
        </div>
      ) : null}
      {actionError ? (
        <p className="preview-action-error" role="alert">
          {actionError}
        </p>
      ) : null}
      {file?.truncated && !loading && !error ? (
        <p className="preview-cut" role="note">
          This file is larger than 200 KB: only its first 200 KB are shown. Open it in the editor to see all of it.
        </p>
      ) : null}
      <div className="preview-body">{body}</div>
    </section>
  );
}
