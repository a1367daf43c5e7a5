// Applies one "assistant://event" envelope to the session store and the active-run store.
import type { AssistantEventEnvelope } from "../bridge/types";
import * as ops from "./sessionState";
import type { StoreState } from "./sessionState";
import { markRunEnded, markRunStarted, type ActiveRuns } from "./activeRuns";

export interface Stores {
  sessions: StoreState;
  activeRuns: ActiveRuns;
}

export function applyAssistantEvent(stores: Stores, envelope: AssistantEventEnvelope, now = Date.now()): Stores {
  const event = envelope?.event;
  if (!event || typeof event !== "object") return stores;
  const sessionId = envelope.sessionId;
  // Each event type reads its own fields of the payload, typed by the operation it feeds.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const payload = (event.payload ?? {}) as Record<string, any>;
  let { sessions, activeRuns } = stores;
  switch (event.type) {
    case "session_created":
      if (payload.session) sessions = ops.initSession(sessions, payload.session);
      break;
    case "message_created":
      if (payload.message) sessions = ops.addMessage(sessions, sessionId, payload.message);
      break;
    case "message_deleted":
      sessions = ops.removeMessage(sessions, sessionId, payload.message_id);
      break;
    case "queued_messages_delivered":
      sessions = ops.markQueuedMessagesDelivered(sessions, sessionId, payload.message_ids ?? []);
      break;
    case "session_compacted":
      if (payload.summary_message) sessions = ops.addMessage(sessions, sessionId, payload.summary_message);
      break;
    case "run_queued":
    case "run_started":
    case "run_completed":
    case "run_failed":
    case "run_cancelled": {
      const run = payload.run;
      if (!run) break;
      sessions = ops.setRunStatus(sessions, sessionId, run, now);
      if (envelope.workspaceId) {
        activeRuns =
          event.type === "run_queued" || event.type === "run_started"
            ? markRunStarted(activeRuns, envelope.workspaceId, run.id)
            : markRunEnded(activeRuns, envelope.workspaceId, run.id);
      }
      break;
    }
    case "assistant_delta":
      sessions = ops.appendDelta(sessions, sessionId, payload.message_id, payload.text ?? "", payload.offset);
      break;
    case "assistant_thinking_delta":
      sessions = ops.appendThinkingDelta(sessions, sessionId, payload.message_id, payload.text ?? "", payload.offset);
      break;
    case "assistant_message_completed":
      if (payload.message) sessions = ops.completeMessage(sessions, sessionId, payload.message);
      break;
    case "assistant_message_updated":
      if (payload.message) sessions = ops.updateMessageContent(sessions, sessionId, payload.message);
      break;
    case "tool_call_started":
    case "tool_call_completed":
    case "tool_call_failed":
      if (payload.tool_call) sessions = ops.setToolCall(sessions, sessionId, payload.tool_call);
      break;
    case "ask_user_requested":
      sessions = ops.setAskUserPending(sessions, sessionId, {
        pendingId: payload.pending_id,
        question: payload.question,
        options: payload.options ?? null,
        multiSelect: !!payload.multi_select,
        extraContext: payload.extra_context ?? null,
      });
      break;
    case "ask_user_resolved":
      sessions = ops.clearAskUserPending(sessions, sessionId, payload.pending_id);
      break;
    default:
      break;
  }
  if (sessions === stores.sessions && activeRuns === stores.activeRuns) return stores;
  return { sessions, activeRuns };
}
