// The fixed tool input schemas, as the native side writes them, compile under a strict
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
