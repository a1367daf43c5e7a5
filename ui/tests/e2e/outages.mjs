// When a journey took vexa down itself (from its stop until the next vexa printed its URL),
// and the one kind of console line such an outage explains: the browser's own report that a
// request to that vexa failed on the network meanwhile. The page's own errors are never
// explained.
//
// The browser stamps such a line when the page gets to it, which on a busy machine can be
// after the next vexa is up. A refused connection needs no stamp to be placed: the port
// refuses only while no vexa listens on it, so after the journey's stop it is the outage's
// unless a vexa ended on its own. Other failures (a reset, an empty answer) a running vexa
// can cause too: they are the outage's only when stamped inside it.

const FAILED = /^Failed to load resource: net::(ERR_[A-Z_]+)$/;

export function outages() {
  const windows = [];
  return {
    /** The journey is stopping the vexa at `host` (host:port of its URL). */
    stopping(host, at = Date.now()) {
      if (!windows.some((w) => w.to === null)) windows.push({ host, from: at, to: null });
    },
    /** A vexa has printed its URL. */
    started(at = Date.now()) {
      for (const w of windows) if (w.to === null) w.to = at;
    },
    /**
     * Whether a console line is the browser's report of a request (`url`, the resource's) to a
     * vexa the journey had down, logged at `at` (ms since the epoch, as the browser stamps its
     * console messages); `alive` says that no vexa of the journey has ended on its own.
     */
    explains({ text, url, at, alive }) {
      const failure = FAILED.exec(text)?.[1];
      if (!failure) return false;
      let host;
      try {
        host = new URL(url).host;
      } catch {
        return false;
      }
      const ours = windows.filter((w) => w.host === host && at >= w.from);
      if (failure === "ERR_CONNECTION_REFUSED") return alive && ours.length > 0;
      return ours.some((w) => w.to === null || at <= w.to);
    },
  };
}
