// Pure rules of the file preview: the kind of a file and the highlighter language of its name.

export type FileKind = "markdown" | "html" | "json" | "code";

/** Pictures the page shows itself, as it shows pasted images. */
export function isPreviewableImage(path: string): boolean {
  return /\.(png|jpe?g|gif|webp)$/i.test(path);
}

export function fileKindOf(viewer: string | null | undefined, path: string): FileKind {
  const p = path.toLowerCase();
  if (viewer === "markdown" || p.endsWith(".md") || p.endsWith(".markdown")) return "markdown";
  if (viewer === "html" || p.endsWith(".html") || p.endsWith(".htm")) return "html";
  if (viewer === "json" || p.endsWith(".json")) return "json";
  return "code";
}

const WHOLE_NAMES: Record<string, string> = {
  dockerfile: "docker",
  containerfile: "docker",
  makefile: "makefile",
  gnumakefile: "makefile",
  ".bashrc": "bash",
  ".zshrc": "bash",
  ".profile": "bash",
  ".gitignore": "bash",
  ".dockerignore": "bash",
  ".gitattributes": "bash",
  ".editorconfig": "ini",
  "cmakelists.txt": "cmake",
  rakefile: "ruby",
  gemfile: "ruby",
  "go.mod": "go",
};

const EXTENSIONS: Record<string, string> = {};
const table: [string, string][] = [
  ["js mjs cjs", "javascript"], ["jsx", "jsx"], ["ts", "typescript"], ["tsx", "tsx"], ["html htm xml svg", "markup"],
  ["css", "css"], ["scss", "scss"], ["sass", "sass"], ["less", "less"], ["go", "go"], ["rs", "rust"], ["py", "python"],
  ["rb", "ruby"], ["java", "java"], ["kt kts", "kotlin"], ["swift", "swift"], ["c h", "c"], ["cpp cc cxx hpp hxx", "cpp"],
  ["cs", "csharp"], ["php", "php"], ["lua", "lua"], ["ex exs", "elixir"], ["hs", "haskell"], ["scala", "scala"],
  ["sh bash zsh fish", "bash"], ["ps1", "powershell"], ["yaml yml", "yaml"], ["toml", "toml"], ["ini", "ini"],
  ["json jsonc", "json"], ["proto", "protobuf"], ["sql", "sql"], ["graphql gql", "graphql"], ["md markdown", "markdown"],
  ["tex", "latex"], ["diff patch", "diff"],
];
for (const [exts, lang] of table) for (const e of exts.split(" ")) EXTENSIONS[e] = lang;

/** The highlighter language of a path's file name; "text" when none is known. */
export function languageForPath(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  if (WHOLE_NAMES[name]) return WHOLE_NAMES[name];
  const dot = name.lastIndexOf(".");
  const key = dot <= 0 ? name.replace(/^\./, "") : name.slice(dot + 1);
  return EXTENSIONS[key] ?? "text";
}

/** The name a download is offered under. */
export const downloadName = (entry: { name?: string; path?: string }) =>
  entry.name || (entry.path ?? "").split("/").pop() || "file";
