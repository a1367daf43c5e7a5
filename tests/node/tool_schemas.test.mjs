// The built-in tools' input schemas, as the native side writes them, compile under a strict
// draft 2020-12 validator and accept the arguments their tools are called with.
import { execFileSync } from "node:child_process";
import path from "node:path";
import Ajv2020 from "ajv/dist/2020.js";

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}
const schemas = JSON.parse(execFileSync(path.join(bin, "tool_schemas"), { encoding: "utf8" }));

const examples = {
  ask_user: {
    valid: [
      { question: "Which branch should I deploy?" },
      {
        question: "Pick the targets",
        options: [{ label: "staging", description: "The test cluster" }, { label: "production" }],
        multiSelect: true,
        context: "Both builds passed.",
      },
      { question: "Continue?", options: null, multiSelect: null, context: null },
      { question: "Continue?", options: [{ label: "yes", description: null }] },
      { question: "Continue?", options: [] },
    ],
    invalid: [
      {},
      { question: 1 },
      { question: "q", extra: true },
      { question: "q", options: [{ description: "no label" }] },
      { question: "q", options: [{ label: "a", value: 1 }] },
      { question: "q", multiSelect: "yes" },
    ],
  },
  workspace_assignTask: {
    valid: [{ workspaceAgentId: "agent-1", title: "Review", instructions: "Review the open pull request." }],
    invalid: [{ workspaceAgentId: "agent-1", title: "Review" }, { workspaceAgentId: "a", title: "t", instructions: "i", x: 1 }],
  },
  workspace_listAgents: {
    valid: [{}, { includeDisabled: true }],
    invalid: [{ includeDisabled: null }, { other: 1 }],
  },
  workspace_getTaskResult: {
    valid: [{ taskId: "3f1e" }],
    invalid: [{}, { taskId: "3f1e", extra: 1 }, { taskId: 5 }],
  },
  fs_list: {
    valid: [{}, { path: "src", recursive: true, limit: 1 }],
    invalid: [null, [], { limit: 0 }, { recursive: "yes" }, { path: ".", depth: 2 }],
  },
  fs_glob: {
    valid: [{ pattern: "**/*.md" }, { pattern: "*", limit: 5 }],
    invalid: [{}, { pattern: "*", recursive: true }, { pattern: "*", limit: 0 }],
  },
  fs_read: {
    valid: [{ path: "a.txt" }, { path: "a.txt", offset: 0, limit: 1 }],
    invalid: [{}, { path: "a.txt", limit: 0 }, { path: "a.txt", offset: -1 }, { path: "a.txt", offset: 1.5 }],
  },
  fs_write: {
    valid: [{ path: "a.txt", content: "" }, { path: "a/b.txt", content: "x", createParents: true }],
    invalid: [{ path: "a.txt" }, { path: "a.txt", content: 1 }, { path: "a", content: "", mode: "0644" }],
  },
  fs_request_grant: {
    valid: [{ path: "~/.ssh", access: "read_only", reason: "git push" }],
    invalid: [{ path: "~/.ssh", access: "write", reason: "r" }, { path: "~/.ssh", access: "read_only" }],
  },
  bash_exec: {
    valid: [{ command: "ls" }, { command: "make", cwd: "build", timeoutMs: 1800000, maxOutputChars: 1 }],
    invalid: [{}, { command: "ls", timeoutMs: 1800001 }, { command: "ls", timeoutMs: 0 }, { command: "ls", maxOutputChars: 0 }],
  },
  web_search: {
    valid: [{ query: "json schema" }, { query: "q", maxResults: 20 }],
    invalid: [{ query: "q", maxResults: 21 }, { query: "q", maxResults: 0 }, { maxResults: 5 }],
  },
  web_fetch: {
    valid: [{ url: "https://example.org" }, { url: "https://example.org", maxContentChars: 1, timeoutMs: 1 }],
    invalid: [{}, { url: "https://example.org", timeoutMs: 0 }, { url: "https://example.org", headers: {} }],
  },
  history_query: {
    valid: [{ sql: "SELECT 1" }, { sql: "SELECT 1", maxRows: 1000 }],
    invalid: [{ sql: "SELECT 1", maxRows: 1001 }, { sql: "SELECT 1", maxRows: 0 }, { maxRows: 1 }],
  },
};

const ajv = new Ajv2020({ strict: true, allowUnionTypes: false });
let failures = 0;
for (const [tool, cases] of Object.entries(examples)) {
  const schema = schemas[tool];
  if (!schema) {
    console.error(`no schema printed for ${tool}`);
    failures++;
    continue;
  }
  let validate;
  try {
    validate = ajv.compile(schema);
  } catch (e) {
    console.error(`${tool}: schema does not compile: ${e.message}`);
    failures++;
    continue;
  }
  for (const args of cases.valid) {
    if (!validate(args)) {
      console.error(`${tool}: refused ${JSON.stringify(args)}: ${ajv.errorsText(validate.errors)}`);
      failures++;
    }
  }
  for (const args of cases.invalid) {
    if (validate(args)) {
      console.error(`${tool}: accepted ${JSON.stringify(args)}`);
      failures++;
    }
  }
}
if (Object.keys(schemas).length !== Object.keys(examples).length) {
  console.error(`unexpected schemas: ${Object.keys(schemas).join(", ")}`);
  failures++;
}
process.exit(failures ? 1 : 0);
