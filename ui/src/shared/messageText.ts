import type { AssistantMessage } from "../bridge/types";

/** A message's text parts joined as they stand; images, thinking and tool parts add nothing. */
export function messageText(message: AssistantMessage): string {
  if (!Array.isArray(message.content)) return "";
  return message.content
    .filter((p) => p.type === "text")
    .map((p) => (p as { text?: string }).text ?? "")
    .join("");
}
