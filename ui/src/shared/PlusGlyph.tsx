/**
 * The full-width plus of button texts ("＋ New"). Few system fonts carry that character,
 * so the style sheet draws it; the text itself stays for copying and assistive technology.
 */
export function PlusGlyph() {
  return <span className="glyph-plus">＋</span>;
}
