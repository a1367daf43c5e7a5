// Highlights one whole file off the page's thread and answers its lines' markup.
import { highlightLines } from "../../markdown/highlight";

const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(message: unknown): void };
scope.onmessage = (e: MessageEvent<{ language: string; code: string }>) => {
  scope.postMessage(highlightLines(e.data.language, e.data.code));
};
