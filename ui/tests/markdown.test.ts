import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { MarkdownContent } from "../src/markdown/MarkdownContent";
import { StableMarkdownBlock } from "../src/markdown/MarkdownContent";
import {
  fenceFor,
  fencedBlock,
  finishedMarkdownParts,
  finishedRevealEnd,
  markdownBlockSpans,
  repairMarkdownTail,
  revealPace,
  revealStep,
  splitMarkdownBlocks,
} from "../src/markdown/streaming";

describe("splitMarkdownBlocks", () => {
  it.each([
    ["", [], ""],
    ["one line", [], "one line"],
    ["Hello.\n\nMore", ["Hello.\n\n"], "More"],
    ["a\n\n\n\nb\n", ["a\n\n"], "b\n"],
    ["```js\nx\n\ny\n```\n\nz", ["```js\nx\n\ny\n```\n\n"], "z"],
    ["````\ncode\n```\n\nstill code", [], "````\ncode\n```\n\nstill code"],
    ["~~~\na\n~~~\n\nb", ["~~~\na\n~~~\n\n"], "b"],
    ["```\na\n``` not a close\n\nb", [], "```\na\n``` not a close\n\nb"],
  ])("%j", (text, blocks, tail) => {
    expect(splitMarkdownBlocks(text)).toEqual({ blocks, tail });
  });

  it("a sentence then an unfinished fence shows the code as a closed block", () => {
    const { blocks, tail } = splitMarkdownBlocks("A sentence.\n\n```py\nprint(1)");
    expect(blocks).toEqual(["A sentence.\n\n"]);
    expect(repairMarkdownTail(tail)).toBe("```py\nprint(1)\n```");
  });
});

describe("repairMarkdownTail", () => {
  it.each([
    ["```js\nlet a = 1;  \n", "```js\nlet a = 1;\n```"],
    ["see [the docs", "see "],
    ["see [the docs](http://x", "see [the docs](http://x"],
    ["a [b] and [c", "a [b] and "],
    ["done [x](y)", "done [x](y)"],
    ["run `npm", "run npm"],
    ["`a` and `b", "`a` and b"],
    ["`a\nb", "`a\nb"],
    ["```\n`x`\n```\nthen `y", "```\n`x`\n```\nthen y"],
    ["plain", "plain"],
  ])("%j", (input, expected) => {
    expect(repairMarkdownTail(input)).toBe(expected);
  });
});

describe("a finished text drawn from its parts", () => {
  // The line breaks the whole keeps between two blocks draw nothing.
  const BLOCK = "p|ul|ol|h[1-6]|blockquote|pre|table|div";
  const between = (html: string) =>
    html.replace(new RegExp(`(</(?:${BLOCK})>|<hr/>)\\n+`, "g"), "$1").replace(new RegExp(`\\n+(?=<(?:${BLOCK}|hr)[\\s>/])`, "g"), "");
  const whole = (text: string) => between(renderToStaticMarkup(createElement(MarkdownContent, { content: text })));
  const fromParts = (parts: { text: string }[]) =>
    between(`<div class="markdown">${parts.map((p) => renderToStaticMarkup(createElement(StableMarkdownBlock, { content: p.text }))).join("")}</div>`);

  // Each kind of block, as replies hold them; any sequence of them, a blank line apart.
  const KINDS = [
    "A paragraph with **bold**, `code`, a https://example.com/x link and a [named](https://example.org) one.",
    "Two lines\nof one paragraph.",
    "# A heading",
    "- one\n- two\n  - nested",
    "1. first\n2. second",
    "3. third, after a blank line",
    "- [x] done\n- [ ] open",
    "   indented by three, still a paragraph",
    "    indented code",
    "  an item's further paragraph",
    "> quoted\n> more",
    "| a | b |\n|---|--:|\n| 1 | 2 |",
    "```js\nconst a = 1;\n\nconst b = 2;\n```",
    "```mermaid\ngraph LR\n  A --> B\n```",
    "---",
    "* * *",
    "Footnote mark[^1] without its note.",
    "1) paren item",
    "+ plus item",
    "2. two",
    "- ",
    "Setext\n===",
    "*emphasis that\nspans",
    "lines*",
    "***",
    "- item\n\n      code in item",
    "\tTabbed",
    "> > nested quote",
    "Text\n- interrupting list",
    "`unclosed code",
    "[an unclosed link](url",
  ];
  // Every pair, and runs of two to six drawn at random (the same ones each time), a blank
  // line or two apart, some with a blank line at the end.
  let seed = 7;
  const draw = (n: number) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const runs = Array.from({ length: 300 }, () =>
    `${Array.from({ length: 2 + draw(5) }, () => KINDS[draw(KINDS.length)]).join(["\n\n", "\n\n\n", "\n \n"][draw(3)])}${draw(2) ? "\n\n" : ""}`,
  );
  const pairs = KINDS.flatMap((a) => KINDS.map((b) => `${a}\n\n${b}`));
  const texts = [...pairs, ...runs];

  it("renders exactly as the whole does, for every text it cuts", () => {
    let cut = 0;
    for (const text of texts) {
      const parts = finishedMarkdownParts(text);
      if (!parts) continue;
      cut += parts.length > 1 ? 1 : 0;
      expect(fromParts(parts), text).toBe(whole(text));
    }
    expect(cut).toBeGreaterThan(texts.length / 2);
  }, 60000);

  it("keeps each block that streamed in under its index, and joins only what goes on across a blank line", () => {
    const text = "Intro.\n\n1. one\n\n2. two\n\n   more of two\n\nOutro.\n\nEND.";
    expect(finishedMarkdownParts(text)).toEqual([
      { index: 0, text: "Intro.\n\n" },
      { index: 1, text: "1. one\n\n2. two\n\n   more of two\n\n" },
      { index: 4, text: "Outro.\n\n" },
      { index: 5, text: "END." },
    ]);
    expect(splitMarkdownBlocks(text).blocks[4]).toBe("Outro.\n\n");
  });

  it.each([
    ["a link definition", "See [the docs][d].\n\n[d]: https://example.com"],
    ["a footnote", "A claim.[^1]\n\n[^1]: The source."],
    ["a comment over a blank line", "<!-- a\n\nb -->"],
    ["a raw pre block", "<pre>\na\n\nb\n</pre>"],
    ["two raw HTML blocks, which the whole joins as one text", "<div>a</div>\n\n<div>b</div>"],
  ])("leaves %s to the whole", (_name, text) => {
    expect(finishedMarkdownParts(text)).toBeNull();
  });
});

describe("reveal pace", () => {
  it("paces at 60 and 18 frames per second", () => {
    expect(revealPace(60).minStep).toBe(4);
    expect(revealPace(18).minStep).toBe(14);
    expect(revealPace(60).intervalMs).toBeCloseTo(16.67, 1);
  });

  it.each([
    [1000, 4, 180],
    [10, 4, 4],
    [3, 4, 3],
    [0, 4, 0],
    [100, 14, 18],
    [50, 14, 14],
  ])("while streaming: remaining %i, min %i → %i", (remaining, min, step) => {
    expect(revealStep(remaining, min)).toBe(step);
  });

  // Blocks of 10, 10 and 30 characters, then a tail of 5: ends at 10, 20, 50; length 55.
  const text = `${"a".repeat(8)}\n\n${"b".repeat(8)}\n\n${"c".repeat(28)}\n\nddddd`;
  it.each([
    ["as many whole blocks as the budget holds", 0, 25, 20],
    ["at least one block, whatever the budget", 0, 3, 10],
    ["from inside a block, to its end first", 14, 3, 20],
    ["the tail with the last block when both fit", 20, 40, 55],
    ["the last block alone when the tail does not fit", 20, 31, 50],
    ["the tail, past the last block", 50, 1, 55],
  ])("once the stream has ended: %s", (_name, shown, budget, end) => {
    const ends = markdownBlockSpans(text).blocks.map((b) => b.end);
    expect(ends).toEqual([10, 20, 50]);
    expect(finishedRevealEnd(ends, text.length, shown, budget)).toBe(end);
  });
});

describe("code fences around file content", () => {
  it.each([
    ["plain text", "```"],
    ["has ``` inside", "````"],
    ["has ````` five", "``````"],
    ["single ` tick", "```"],
  ])("%j uses %s", (content, fence) => {
    expect(fenceFor(content)).toBe(fence);
  });

  it("a file holding a fence stays one code block", () => {
    const block = fencedBlock("markdown", "# Title\n```js\nx\n```\nafter");
    expect(block.startsWith("````markdown\n")).toBe(true);
    expect(block.endsWith("\n````")).toBe(true);
    expect(splitMarkdownBlocks(`${block}\n\nnext`).blocks).toEqual([`${block}\n\n`]);
  });
});

describe("tables", () => {
  it("short cells keep to one line, long text wraps, and the table sits in its sideways-scrolling frame", () => {
    const long = "A description long enough to wrap between its words in a narrow window";
    const html = renderToStaticMarkup(
      createElement(MarkdownContent, { content: `| Region | Note |\n|:--|---|\n| eu-central-1 | ${long} |\n` }),
    );
    expect(html).toContain('<div class="md-table-scroll"><table class="md-table">');
    expect(html).toMatch(/<th style="text-align:left" class="md-cell-short">Region<\/th>/);
    expect(html).toContain('<td style="text-align:left" class="md-cell-short">eu-central-1</td>');
    expect(html).toContain(`<td>${long}</td>`);
  });
});

describe("bare addresses in text", () => {
  const links = (content: string) => {
    const html = renderToStaticMarkup(createElement(MarkdownContent, { content }));
    return { html, hrefs: [...html.matchAll(/href="([^"]*)"/g)].map((m) => m[1].replaceAll("&amp;", "&")) };
  };

  it.each([
    ['{"url":"https://example.org/a/b"}', "https://example.org/a/b", '"}'],
    ["see 'https://example.org/x?y=1'.", "https://example.org/x?y=1", "'."],
    ["[https://example.org/list]", "https://example.org/list", "]"],
    ["<https://example.org/angle>", "https://example.org/angle", null],
    ["https://example.org/q?a={b}", "https://example.org/q?a=%7Bb%7D", null],
    ["www.example.org/page\"},", "http://www.example.org/page", '"},'],
  ])("%s links %s", (content, href, tail) => {
    const { html, hrefs } = links(content);
    expect(hrefs).toEqual([href]);
    if (tail) expect(html).toContain(`</a>${tail.replaceAll('"', "&quot;").replaceAll("'", "&#x27;")}`);
  });

  it("a written link keeps its address", () => {
    expect(links('[the docs](https://example.org/a"})').hrefs).toEqual(['https://example.org/a%22%7D']);
  });
});
