// Highlights one whole file off the page's thread and answers the markup of each slice of
// `linesPerSlice` lines.
import { highlightLines } from "../../markdown/highlight";

const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(message: unknown): void };
scope.onmessage = (e: MessageEvent<{ language: string; code: string; linesPerSlice: number }>) => {
  const { language, code, linesPerSlice } = e.data;
  const lines = highlightLines(language, code);
  const slices: string[] = [];
  for (let i = 0; i < lines.length; i += linesPerSlice) slices.push(lines.slice(i, i + linesPerSlice).join("\n"));
  scope.postMessage(slices);
};
