// @vitest-environment jsdom
// The artifacts browser's and the file preview's rules: drop targets, counts, the folder
// cache after a delete, link resolution, the self-contained HTML document, languages, and
// serialised settings saves.
import { describe, expect, it, vi } from "vitest";

const files: Record<string, string> = {};
vi.mock("../src/bridge/commands", () => ({
  workspaceReadFileBase64: vi.fn(async (_ws: string, path: string) => {
    if (!(path in files)) throw new Error(`File not found: ${path}`);
    const mime = path.endsWith(".png") ? "image/png" : path.endsWith(".css") ? "text/css" : "text/javascript";
    return { path, mime, base64: btoa(files[path]) };
  }),
}));

import * as bridge from "../src/bridge/commands";
import { buildRows, canDropArtifact, forgetSubtree, formatCount, parseDragRecord } from "../src/workspace/artifacts/artifactModel";
import { buildHtmlPreviewDocument, isWorkspaceLink, resolveWorkspaceHref } from "../src/workspace/preview/htmlPreview";
import { fileKindOf, languageForPath } from "../src/workspace/preview/previewModel";
import { serialSaver } from "../src/settings/applicationsLogic";

const rec = (path: string, kind = "file", workspaceId = "w") => ({ workspaceId, path, kind, name: path.split("/").pop()! });
const dir = (path: string) => ({ path, name: path.split("/").pop()!, kind: "directory", viewer: "", size: null, updatedAt: null, childCount: 1 });

describe("artifacts browser rules", () => {
  it("accepts a drop only into another folder of the same workspace, never into the dragged folder", () => {
    const cases: [ReturnType<typeof rec> | null, string, boolean][] = [
      [rec("a", "directory"), "a/b", false],
      [rec("a", "directory"), "a", false],
      [rec("a/b/c.txt"), "a/b", false],
      [rec("a/b/c.txt"), "a", true],
      [rec("ab", "directory"), "a", true],
      [rec("x.txt", "file", "other"), "a", false],
      [null, "a", false],
    ];
    for (const [record, folder, ok] of cases) expect(canDropArtifact(record, "w", folder), `${record?.path} -> ${folder}`).toBe(ok);
    expect(parseDragRecord('{"workspaceId":"w","path":"a","kind":"file"}')).toBeNull();
    expect(parseDragRecord("text from the desktop")).toBeNull();
  });

  it("shows capped counts with grouping and a plus", () => {
    expect(formatCount(1000, true)).toBe(`${(1000).toLocaleString()}+`);
    expect(formatCount(1500, false)).toBe("1500");
  });

  it("forgets a deleted folder and everything below it, so no refresh lists it again", () => {
    const cache = new Map([["", [dir("a"), dir("b")]], ["a", [dir("a/x")]], ["a/x", []], ["b", []], ["ab", []]]);
    const expanded = new Set(["a", "a/x", "b", "ab"]);
    const after = forgetSubtree("a", expanded, cache);
    expect([...after.cache.keys()].sort()).toEqual(["", "ab", "b"]);
    expect([...after.expanded].sort()).toEqual(["ab", "b"]);
    expect(buildRows(cache, new Set(["a", "b"])).map((r) => r.key)).toEqual(["a", "a/x", "b"]);
    expect(buildRows(new Map([["", [dir("a")]]]), new Set(["a"])).map((r) => r.key)).toEqual(["a", "a::loading"]);
  });
});

describe("preview links and languages", () => {
  it("resolves workspace links against the current file", () => {
    expect(resolveWorkspaceHref("docs/guide/intro.html", "../img/a.png?v=2")).toBe("docs/img/a.png");
    expect(resolveWorkspaceHref("docs/guide/intro.html", "/README.md")).toBe("README.md");
    expect(resolveWorkspaceHref("docs/guide/intro.html", "#top")).toBe("");
    expect(resolveWorkspaceHref("reports/weekly.md", "../notes/plan.md")).toBe("notes/plan.md");
    // Climbing past the root stays at the root.
    expect(resolveWorkspaceHref("site/index.html", "../../../../etc/passwd")).toBe("etc/passwd");
    for (const href of ["https://x.dev", "mailto:a@b", "//cdn.x/y.js", "#a", "javascript:alert(1)"]) expect(isWorkspaceLink(href)).toBe(false);
  });

  it("knows languages by whole names and extensions", () => {
    const cases: [string, string][] = [
      ["Makefile", "makefile"], [".bashrc", "bash"], ["bash", "bash"], ["README", "text"], ["src/App.TSX", "tsx"], ["go.mod", "go"], ["a.tar.gz", "text"],
    ];
    for (const [path, lang] of cases) expect(languageForPath(path), path).toBe(lang);
    expect(fileKindOf("", "notes/A.MD")).toBe("markdown");
    expect(fileKindOf("text", "x.json")).toBe("json");
  });
});

describe("self-contained HTML preview", () => {
  it("inlines stylesheets with their imports, CSS images, images and scripts", async () => {
    Object.assign(files, {
      "site/css/main.css": '@import "../shared/base.css"; body { background: url(img/bg.png); }',
      "site/shared/base.css": "h1 { color: red; }",
      "site/css/img/bg.png": "PNG",
      "site/a.png": "A",
      "site/b.png": "B",
      "site/app.js": 'let s = "</script><b>";',
    });
    const doc = await buildHtmlPreviewDocument(
      "w",
      "site/index.html",
      `<html><head><link rel="stylesheet" href="css/main.css" media="screen"></head><body>
       <img src="https://example.com/x.png"><img src="/logo.png"><img src="#x"><img srcset="a.png 1x, b.png 2x">
       <script src="app.js"></script></body></html>`,
    );
    expect(doc.startsWith("<!DOCTYPE html>\n")).toBe(true);
    expect(doc).toContain('<style media="screen">h1 { color: red; } body { background: url("data:image/png;base64,UE5H"); }</style>');
    expect(doc).toContain('src="https://example.com/x.png"');
    expect(doc).toContain('src="/logo.png"');
    expect(doc).toContain('srcset="data:image/png;base64,QQ== 1x, data:image/png;base64,Qg== 2x"');
    expect(doc).toContain('let s = "<\\/script><b>";');
    // One read per file, however often it is used.
    const calls = vi.mocked(bridge.workspaceReadFileBase64).mock.calls.map((c) => c[1]);
    expect(calls.length).toBe(new Set(calls).size);
  });

  it("stops a cycle of imports and keeps what cannot be read", async () => {
    Object.assign(files, { "x.css": '@import "y.css"; .x{}', "y.css": '@import "x.css"; .y{}' });
    const doc = await buildHtmlPreviewDocument("w", "i.html", '<style>@import "x.css";</style><img src="missing.png">');
    expect(doc.match(/\.x\{\}/g)?.length).toBe(5);
    expect(doc).toContain('@import "y.css"; .x{}');
    expect(doc).toContain('src="missing.png"');
  });
});

describe("applications pane saves", () => {
  it("saves one at a time and ends with the last value", async () => {
    const saved: string[] = [];
    const pending: (() => void)[] = [];
    const save = serialSaver<string>(
      (v) => new Promise<void>((resolve) => pending.push(() => (saved.push(v), resolve()))),
      () => undefined,
    );
    for (const v of ["c", "co", "cod", "code"]) save(v);
    expect(pending.length).toBe(1);
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(pending.length).toBe(1);
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(saved).toEqual(["c", "code"]);
  });
});
