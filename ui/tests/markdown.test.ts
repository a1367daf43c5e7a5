import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { MarkdownContent } from "../src/markdown/MarkdownContent";
import { fenceFor, fencedBlock, repairMarkdownTail, revealPace, revealStep, splitMarkdownBlocks } from "../src/markdown/streaming";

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

describe("reveal pace", () => {
  it("paces at 60 and 18 frames per second", () => {
    expect(revealPace(60).minStep).toBe(4);
    expect(revealPace(18).minStep).toBe(14);
    expect(revealPace(60).intervalMs).toBeCloseTo(16.67, 1);
  });

  it.each([
    [1000, 4, true, 180],
    [1000, 4, false, 350],
    [10, 4, true, 4],
    [3, 4, true, 3],
    [0, 4, true, 0],
    [100, 14, true, 18],
    [50, 14, true, 14],
  ])("remaining %i, min %i, streaming %s → %i", (remaining, min, streaming, step) => {
    expect(revealStep(remaining, min, streaming)).toBe(step);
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
