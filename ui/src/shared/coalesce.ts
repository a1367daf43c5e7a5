// Reads that many signals ask for: at most one runs at a time, and the asks that come while
// it runs are answered together by one more run after it.

/**
 * Wraps a task so that at most one run of it is under way. A call while it runs asks for one
 * more run after it, however many calls come meanwhile; every call settles with the first
 * run that started after it, so what it reads follows whatever happened before the call.
 */
export function coalesced(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  const call = (): Promise<void> => {
    if (!running) {
      running = task().finally(() => {
        running = null;
      });
      return running;
    }
    if (!queued) {
      queued = running
        .catch(() => {})
        .then(() => {
          queued = null;
          return call();
        });
    }
    return queued;
  };
  return call;
}
