import { useCallback, useMemo } from "react";
import { useLocation } from "react-router-dom";
import * as api from "../bridge/commands";
import type { ImagePart } from "../bridge/types";
import { CommandFailure } from "../bridge/transport";
import { assistantStore, useAssistantStore } from "../stores/assistantStore";
import { compactionOf, compactionStore, useCompactionStore } from "../stores/compactions";
import { CompactionNotice, useCompactionEvents } from "./CompactionNotice";
import { useUnreachableWorkspaces } from "../stores/unreachableWorkspaces";
import { Composer, type ComposerCallbacks } from "./Composer";
import { bindingWorkspaceId, dataUrlPayload, failureOf, routeFacts } from "./composerLogic";
import { WorkspaceContextBar } from "./WorkspaceContextBar";
import { reportFailure } from "../layout/sessionEnded";

const OUTSIDE = "Open a workspace to chat with the assistant.";
const NO_CONNECTION_SEND = "Add an enabled assistant provider connection before sending prompts from this workspace.";
const NO_CONNECTION_ATTACH = "Add an enabled assistant provider connection before attaching images.";
const NO_CONNECTION_COMPACT = "Add an enabled assistant provider connection before compacting this workspace session.";
const NO_IMAGES = "The selected model does not support image input.";

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read file"));
    reader.readAsDataURL(file);
  });
}

async function activeSession(workspaceId: string) {
  const result = await api.workspaceGetOrCreateSession(workspaceId);
  return result;
}

function adopt(workspaceId: string, session: Parameters<typeof assistantStore.initSession>[0]) {
  assistantStore.initSession(session);
  assistantStore.setActiveSessionForTab(`workspace:${workspaceId}`, session.id);
}

async function imageCapableConnection(workspaceId: string): Promise<string> {
  const { session, providerConnectionId } = await activeSession(workspaceId);
  if (!providerConnectionId) throw new Error(NO_CONNECTION_ATTACH);
  adopt(workspaceId, session);
  if (!(await api.assistantConnectionSupportsImages(providerConnectionId))) throw new Error(NO_IMAGES);
  return providerConnectionId;
}

async function clipboardImage(): Promise<File | null> {
  let rid: number;
  try {
    rid = await api.clipboardReadImage();
  } catch (error) {
    console.debug("readImage() returned no image (text paste or clipboard error):", error);
    return null;
  }
  try {
    const [rgba, size] = await Promise.all([api.imageRgba(rid), api.imageSize(rid)]);
    if (!size.width || !size.height) return null;
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (!context) return null;
    const pixels = new Uint8ClampedArray(rgba as ArrayLike<number>);
    context.putImageData(new ImageData(pixels, size.width, size.height), 0, 0);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
    return blob ? new File([blob], "pasted.png", { type: "image/png" }) : null;
  } finally {
    api.resourcesClose(rid).catch(() => {});
  }
}

// Not a terminal, despite its given name: the composer's host in RootLayout, bound to the
// workspace of the URL. It sends chat, attaches images and runs /clear and /compact; the
// shell of a `!` line is TerminalPanel.
export function TerminalEmulatorWrapper() {
  const { pathname } = useLocation();
  const route = useMemo(() => routeFacts(pathname), [pathname]);
  const workspaceId = bindingWorkspaceId(pathname);
  const sessionId = useAssistantStore((s) => (workspaceId ? s.activeSessionByTab[`workspace:${workspaceId}`] : undefined));
  const streaming = useAssistantStore((s) => (route.inWorkspaceRoute && sessionId ? !!s.sessions[sessionId]?.isStreaming : false));
  // A compaction holds what is sent too: it waits queued for the compaction's end.
  const compacting = useCompactionStore((s) => (route.inWorkspaceRoute ? compactionOf(s.bySession, sessionId).running : false));
  const agentWorking = streaming || compacting;
  useCompactionEvents();
  const unreachable = useUnreachableWorkspaces((s) => (route.workspaceId ? !!s.ids[route.workspaceId] : false));
  const recoverablePrompt = useAssistantStore((s) => (sessionId ? s.recoverablePrompts[sessionId] : undefined)) ?? "";

  const callbacks: ComposerCallbacks = useMemo(() => {
    if (!workspaceId) {
      const outside = async () => ({ error: OUTSIDE });
      return { onSendToChat: outside, onAgentCommand: outside, onAttachImage: outside, onPickImage: outside };
    }
    return {
      onSendToChat: async (text: string, images: ImagePart[]) => {
        try {
          const { session, providerConnectionId } = await activeSession(workspaceId);
          if (!providerConnectionId) return { error: NO_CONNECTION_SEND };
          adopt(workspaceId, session);
          const sent = await api.assistantSendMessage(session.id, text, providerConnectionId, images ?? []);
          assistantStore.addMessage(session.id, sent.message);
          if (sent.queued) assistantStore.markMessageQueued(session.id, sent.message.id);
          return {};
        } catch (error) {
          reportFailure("[TerminalEmulatorWrapper] Workspace assistant error:", error);
          return failureOf(error, "Assistant request failed.");
        }
      },
      onAttachImage: async (file: File) => {
        try {
          await imageCapableConnection(workspaceId);
          let data: string;
          try {
            data = dataUrlPayload(await readAsDataUrl(file));
          } catch (error) {
            throw error instanceof Error && error.message ? error : new Error("Failed to read file");
          }
          const part = await api.workspaceStoreImage(workspaceId, data, file.type, file.name || null);
          return { part };
        } catch (error) {
          reportFailure("[TerminalEmulatorWrapper] Workspace image attach error:", error);
          return failureOf(error, "Could not attach image.");
        }
      },
      onPickImage: async () => {
        try {
          await imageCapableConnection(workspaceId);
          const part = await api.workspacePickAndStoreImage(workspaceId);
          return part ? { part } : undefined;
        } catch (error) {
          reportFailure("[TerminalEmulatorWrapper] Workspace image pick error:", error);
          return failureOf(error, "Could not attach image.");
        }
      },
      onAgentCommand: async (line: string) => {
        const word = line.trim().split(/\s+/)[0] ?? "";
        if (word === "clear") {
          try {
            const { session } = await activeSession(workspaceId);
            await api.assistantDeleteSession(session.id);
            assistantStore.removeSession(session.id);
            const fresh = await activeSession(workspaceId);
            adopt(workspaceId, fresh.session);
            return { message: "Conversation history cleared." };
          } catch (error) {
            reportFailure("[TerminalEmulatorWrapper] Workspace clear error:", error);
            return failureOf(error, "Clear failed.");
          }
        }
        if (word === "compact") {
          let compacting: string | null = null;
          try {
            const { session, providerConnectionId } = await activeSession(workspaceId);
            if (!providerConnectionId) return { error: NO_CONNECTION_COMPACT };
            adopt(workspaceId, session);
            // Shown under way at once, with its Stop; a message sent meanwhile waits queued.
            compacting = session.id;
            compactionStore.begin(session.id);
            const result = await api.assistantCompactSession(session.id, providerConnectionId);
            if (result.summaryMessage) assistantStore.addMessage(session.id, result.summaryMessage);
            if (!result.compaction) return { message: "There is not enough history to compact yet." };
            if (result.compaction.strategy === "session_rotation_summary")
              return { message: "Conversation compacted. The CLI session will rotate on the next prompt." };
            return { message: "Conversation compacted." };
          } catch (error) {
            if (error instanceof CommandFailure && error.kind === "cancelled")
              return { message: "The compaction was stopped; nothing was stored." };
            reportFailure("[TerminalEmulatorWrapper] Workspace compaction error:", error);
            return failureOf(error, "Compaction failed.");
          } finally {
            if (compacting) compactionStore.finish(compacting);
          }
        }
        return { error: `Unknown assistant command: /${word || line}` };
      },
      onReadClipboardImage: clipboardImage,
    };
  }, [workspaceId]);

  const onRecoverablePromptConsumed = useCallback(() => {
    if (sessionId) assistantStore.clearRecoverablePrompt(sessionId);
  }, [sessionId]);

  return (
    <Composer
      route={route}
      agentWorking={agentWorking}
      hidden={unreachable}
      recoverablePrompt={recoverablePrompt}
      onRecoverablePromptConsumed={onRecoverablePromptConsumed}
      contextBar={route.workspaceId ? <WorkspaceContextBar workspaceId={route.workspaceId} /> : null}
      status={route.inWorkspaceRoute ? <CompactionNotice sessionId={sessionId} /> : null}
      {...callbacks}
    />
  );
}
