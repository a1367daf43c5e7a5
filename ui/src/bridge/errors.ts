// The two rules that turn a failed command into text.

/**
 * A failure that says the page's session with VEXA is over (nothing answers, or the token
 * is no longer taken): the page's notice tells it once, so no view shows it as its own
 * error. The transport's errors are told apart by their `unreachable` flag and status.
 */
export function endsSession(error: unknown): boolean {
  if (!(error instanceof Error)) return false;
  const { unreachable, status } = error as Error & { unreachable?: unknown; status?: unknown };
  if (typeof unreachable !== "boolean") return false;
  return unreachable || status === 401;
}

export function errorText(error: unknown, fallback: string): string {
  if (endsSession(error)) return "";
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message || fallback;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return fallback;
}

function asText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return typeof error === "object" ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

export function rethrowWithContext(context: string, error: unknown): never {
  // Kept as it is: what it says is the session's end, not this call's.
  if (endsSession(error)) throw error;
  throw new Error(`${context}: ${asText(error)}`);
}

export async function withContext<T>(context: string, call: Promise<T>): Promise<T> {
  try {
    return await call;
  } catch (error) {
    rethrowWithContext(context, error);
  }
}

/** The reason of a failed call when it is a text (native errors arrive so), else the fallback. */
export function stringErrorOr(reason: unknown, fallback: string): string {
  return typeof reason === "string" ? reason : fallback;
}
