// The two rules that turn a failed command into text.

export function errorText(error: unknown, fallback: string): string {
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
