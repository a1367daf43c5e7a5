// Text that comes from the agent, shown on a decision card: characters that are invisible,
// move the text around (bidirectional overrides and isolates) or break lines where a
// field has none are shown as visible escapes, e.g. "<U+202E>", so the card shows what
// the request really says.

// Controls, format characters (bidi marks, overrides and isolates, zero-width ones),
// line and paragraph separators, lone surrogates, and the fillers that draw as blanks.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\u115F\u1160\u3164\uFFA0]/gu;

export type TextPiece = { text: string } | { escape: string };

/** "<U+202E>" for one character. */
export const escapeOf = (ch: string) => `<U+${(ch.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0")}>`;

/**
 * The text cut into plain runs and escapes. With `multiline`, line feeds and tabs stay as
 * they are (a command or a reason spans lines); everything else hidden is escaped.
 */
export function agentTextPieces(text: string, multiline = false): TextPiece[] {
  const pieces: TextPiece[] = [];
  let last = 0;
  for (const m of text.matchAll(HIDDEN)) {
    const ch = m[0];
    if (multiline && (ch === "\n" || ch === "\t")) continue;
    if (m.index > last) pieces.push({ text: text.slice(last, m.index) });
    pieces.push({ escape: escapeOf(ch) });
    last = m.index + ch.length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last) });
  return pieces;
}

/** The text with its hidden characters escaped, as one string. */
export const escapeAgentText = (text: string, multiline = false) =>
  agentTextPieces(text, multiline)
    .map((p) => ("text" in p ? p.text : p.escape))
    .join("");

export const hasHiddenCharacters = (text: string) => agentTextPieces(text).some((p) => "escape" in p);

/** Agent text with its escapes marked, so a literal "<U+202E>" typed by the agent looks different. */
export function AgentText({ text, multiline = false }: { text: string; multiline?: boolean }) {
  return (
    <>
      {agentTextPieces(text, multiline).map((p, i) =>
        "text" in p ? (
          p.text
        ) : (
          <span key={i} className="agent-text-escape">
            {p.escape}
          </span>
        ),
      )}
    </>
  );
}
