// What the workspace page reads of a workspace: its snapshot, then its session's newest
// messages and its runs. A page opened on a workspace's address starts them before it is
// drawn, so the reads and the first render overlap; the page takes them once.
import * as api from "../bridge/commands";
import type { AssistantRun, MessagePage, WorkspaceSnapshot } from "../bridge/types";
import { sessionEventCount } from "../stores/assistantStore";

/** Messages read at a time, on arrival and for each older page. */
export const MESSAGE_PAGE_SIZE = 100;
const SNAPSHOT_OPTIONS = { includeSessionPayload: false };

export interface SessionRead {
  sessionId: string;
  page: MessagePage;
  runs: AssistantRun[];
  /** The session's events applied when the read began. */
  events: number;
}

export const readSnapshot = (workspaceId: string): Promise<WorkspaceSnapshot> => api.workspaceGetSnapshot(workspaceId, SNAPSHOT_OPTIONS);

export function readSession(sessionId: string): Promise<SessionRead> {
  const events = sessionEventCount(sessionId);
  return Promise.all([
    api.assistantLoadSessionMessagesPage({ sessionId, before: null, limit: MESSAGE_PAGE_SIZE, includeAncestors: true }),
    api.assistantListRuns(sessionId),
  ]).then(([page, runs]) => ({ sessionId, page, runs: runs ?? [], events }));
}

interface EarlyReads {
  workspaceId: string;
  snapshot: Promise<WorkspaceSnapshot>;
  session: Promise<SessionRead | null>;
}

let early: EarlyReads | null = null;

/** Starts the reads of the workspace whose page `pathname` is, if it is one. */
export function startEarlyReads(pathname: string): void {
  const match = /^\/workspace\/([^/]+)\/?$/.exec(pathname);
  if (!match) return;
  const workspaceId = decodeURIComponent(match[1]);
  const snapshot = readSnapshot(workspaceId);
  const session = snapshot.then((s) => (s.session ? readSession(s.session.id) : null));
  // Their failures are the page's to tell, when it takes them.
  session.catch(() => {});
  early = { workspaceId, snapshot, session };
}

/** The reads started for `workspaceId`, once; none for another workspace or a second time. */
export function takeEarlyReads(workspaceId: string): EarlyReads | null {
  const taken = early;
  early = null;
  return taken && taken.workspaceId === workspaceId ? taken : null;
}
