import { describe, expect, it } from "vitest";
import { highlightLines, splitHighlightedLines } from "../src/markdown/highlight";

// What a line shows once its markup is parsed: its text, and the classes wrapping each part.
const textOf = (html: string) => html.replace(/<[^>]+>/g, "");
const balanced = (html: string) => (html.match(/<span/g) ?? []).length === (html.match(/<\/span>/g) ?? []).length;

describe("splitHighlightedLines", () => {
  it.each([
    ["plain", "a\nb", ["a", "b"]],
    ["empty lines kept", "\n\n", ["", "", ""]],
    ["a span within a line", 'x <span class="k">if</span>\ny', ['x <span class="k">if</span>', "y"]],
    [
      "a span over a line break is closed and opened again",
      '<span class="c">/* a\nb */</span> c',
      ['<span class="c">/* a</span>', '<span class="c">b */</span> c'],
    ],
    [
      "nested spans over two breaks",
      '<span class="s">`a<span class="t">${\nx\n}</span>`</span>',
      ['<span class="s">`a<span class="t">${</span></span>', '<span class="s"><span class="t">x</span></span>', '<span class="s"><span class="t">}</span>`</span>'],
    ],
    ["escaped text left as it is", "&lt;a&gt;\n&amp;", ["&lt;a&gt;", "&amp;"]],
  ])("%s", (_, html, lines) => {
    expect(splitHighlightedLines(html)).toEqual(lines);
  });
});

describe("highlightLines", () => {
  it("gives one balanced piece per source line with the colours of the whole text", () => {
    const code = "const a = 1;\n/* one\n   two\n   three */\nconst b = `x\ny`;\n";
    const lines = highlightLines("typescript", code);
    expect(lines).toHaveLength(code.split("\n").length);
    expect(lines.map(textOf)).toEqual(code.split("\n"));
    expect(lines.every(balanced)).toBe(true);
    // The middle of the comment is a comment on its own line, as is the string's second line.
    expect(lines[2]).toMatch(/^<span class="hljs-comment">/);
    expect(lines[5]).toMatch(/^<span class="hljs-string">y`<\/span>/);
  });

  it("an unknown language comes back escaped, line by line", () => {
    expect(highlightLines("no-such-language", "<b>\n&")).toEqual(["&lt;b&gt;", "&amp;"]);
  });
});
