// Validates the golden session events (tests/golden/events, written by the native
// writer and compared byte for byte by the C++ tests) against a JSON Schema per event,
// so that a member written as null instead of being left out, or left out instead of
// written, is caught.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const schemaDir = path.join(here, "schemas");
const goldenDir = path.join(here, "..", "golden", "events");

const TYPES = [
  "session_created", "message_created", "message_deleted", "queued_messages_delivered", "session_compacted",
  "run_queued", "run_started", "assistant_delta", "assistant_thinking_delta", "assistant_message_completed",
  "assistant_message_updated", "tool_call_started", "tool_call_completed", "tool_call_failed", "run_completed",
  "run_failed", "run_cancelled", "ask_user_requested", "ask_user_resolved", "mcp_server_status", "compaction_started",
  "compaction_ended",
];

const readJson = (p) => JSON.parse(fs.readFileSync(p, "utf8"));

const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
ajv.addSchema(readJson(path.join(schemaDir, "records.schema.json")));
ajv.addSchema(readJson(path.join(schemaDir, "envelope.schema.json")));
for (const t of TYPES) ajv.addSchema(readJson(path.join(schemaDir, "events", `${t}.schema.json`)));

const validator = (type) => {
  const v = ajv.getSchema(`urn:vexa:event:${type}`);
  assert.ok(v, `no schema for ${type}`);
  return v;
};

const goldens = fs
  .readdirSync(goldenDir)
  .filter((f) => f.endsWith(".json"))
  .map((f) => ({ file: f, text: fs.readFileSync(path.join(goldenDir, f), "utf8") }));

test("every event type has a schema and a golden text", () => {
  const schemaFiles = fs.readdirSync(path.join(schemaDir, "events")).sort();
  assert.deepEqual(schemaFiles, TYPES.map((t) => `${t}.schema.json`).sort());
  const covered = new Set(goldens.map((g) => JSON.parse(g.text).event.type));
  assert.deepEqual([...covered].sort(), [...TYPES].sort());
});

test("golden texts are compact JSON, one document each", () => {
  for (const g of goldens) {
    const body = g.text.endsWith("\n") ? g.text.slice(0, -1) : g.text;
    assert.equal(JSON.stringify(JSON.parse(body)), body, g.file);
  }
});

test("every golden text validates against the schema of its event", () => {
  for (const g of goldens) {
    const doc = JSON.parse(g.text);
    const validate = validator(doc.event.type);
    assert.ok(validate(doc), `${g.file}: ${ajv.errorsText(validate.errors)}`);
    for (const other of TYPES.filter((t) => t !== doc.event.type))
      assert.equal(validator(other)(doc), false, `${g.file} also passes as ${other}`);
  }
});

// Each mutation turns a golden text into what a faulty writer could produce.
const golden = (name) => JSON.parse(goldens.find((g) => g.file === `${name}.json`).text);
const mutations = [
  ["envelope with runId null", "run_started", (d) => (d.runId = null)],
  ["envelope with workspaceId null", "message_deleted", (d) => (d.workspaceId = null)],
  ["envelope without timestamp", "run_started", (d) => delete d.timestamp],
  ["event without payload", "ask_user_resolved", (d) => delete d.event.payload],
  ["event written as a bare string", "ask_user_resolved", (d) => (d.event = "ask_user_resolved")],
  ["camelCase payload key", "assistant_delta", (d) => {
    d.event.payload.messageId = d.event.payload.message_id;
    delete d.event.payload.message_id;
  }],
  ["options null instead of left out", "ask_user_requested.free_text", (d) => (d.event.payload.options = null)],
  ["extra_context null", "ask_user_requested.free_text", (d) => (d.event.payload.extra_context = null)],
  ["multi_select left out", "ask_user_requested.free_text", (d) => delete d.event.payload.multi_select],
  ["option description left out", "ask_user_requested", (d) => delete d.event.payload.options[1].description],
  ["session title null", "session_created", (d) => (d.event.payload.session.title = null)],
  ["empty roster written", "session_created.background", (d) => (d.event.payload.session.context.workspaceAgents = [])],
  ["execution left out", "session_created", (d) => delete d.event.payload.session.context.execution],
  ["context member null", "session_created.background", (d) => (d.event.payload.session.context.spaceId = null)],
  ["run completedAt null", "run_started", (d) => (d.event.payload.run.completedAt = null)],
  ["empty notices written", "run_completed", (d) => (d.event.payload.run.notices = [])],
  ["usage count null", "run_completed", (d) => (d.event.payload.run.usage.reasoningTokens = null)],
  ["tool call params left out", "tool_call_started", (d) => delete d.event.payload.tool_call.params],
  ["tool call error null", "tool_call_completed", (d) => (d.event.payload.tool_call.error = null)],
  ["thinking signature null", "assistant_message_completed", (d) => (d.event.payload.message.content[1].signature = null)],
  ["tool_use arguments left out", "assistant_message_completed", (d) => delete d.event.payload.message.content[3].arguments],
  ["tool_result payload left out", "message_created.tool_result", (d) => delete d.event.payload.message.content[1].payload],
  ["image width null", "message_created", (d) => (d.event.payload.message.content[1].width = null)],
  ["message content left out", "message_created", (d) => delete d.event.payload.message.content],
  ["compaction summaryMessageId null", "session_compacted", (d) => (d.event.payload.compaction.summaryMessageId = null)],
  ["message_ids null", "queued_messages_delivered.empty", (d) => (d.event.payload.message_ids = null)],
  ["server error null instead of left out", "mcp_server_status", (d) => (d.event.payload.error = null)],
  ["server status outside its three words", "mcp_server_status", (d) => (d.event.payload.status = "connected")],
];

test("what a faulty writer could produce (null for left out, left out for written, a wrong key or word) is refused", () => {
  for (const [what, name, mutate] of mutations) {
    const doc = golden(name);
    const validate = validator(typeof doc.event === "object" ? doc.event.type : name.split(".")[0]);
    assert.ok(validate(doc), `${name} must validate before the mutation`);
    mutate(doc);
    assert.equal(validate(doc), false, `${what} (${name}) passed the schema`);
  }
});

test("free JSON values stay free: null metadata and null payload are written as null", () => {
  const tool = golden("message_created.tool_result");
  assert.equal(tool.event.payload.message.providerMetadata, null);
  assert.equal(tool.event.payload.message.content[1].payload, null);
  assert.ok(validator("message_created")(tool));
});
