// When a journey took vexa down itself (from its stop until the next vexa printed its URL),
// and the one kind of console line such an outage explains: the browser's own report that a
// request to that vexa failed on the network meanwhile. The page's own errors are never
// explained.

const FAILED = /^Failed to load resource: net::ERR_[A-Z_]+$/;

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
     * vexa the journey had down when it was logged (`at`, ms since the epoch, as the browser
     * stamps its console messages).
     */
    explains({ text, url, at }) {
      if (!FAILED.test(text)) return false;
      let host;
      try {
        host = new URL(url).host;
      } catch {
        return false;
      }
      return windows.some((w) => w.host === host && at >= w.from && (w.to === null || at <= w.to));
    },
  };
}
