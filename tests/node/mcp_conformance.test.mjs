// Runs the MCP conformance suite's client scenarios against our client (the
// mcp_conformance_client driver of the build). Scenarios that cannot pass by design are
// listed, each with its reason, in mcp-conformance-expected-failures.yml; the check fails
// on any other failure and on a listed scenario that starts to pass.
//
// The scenarios run a few at a time rather than all at once: "sse-retry" times the
// client's reconnection against the server's retry field, which a machine busy with
// twenty clients at once cannot keep. It alone gets a second attempt when it fails.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}
const cli = "node_modules/@modelcontextprotocol/conformance/dist/index.js";
const listed = spawnSync(process.execPath, [cli, "list", "--client"], { encoding: "utf8" });
const scenarios = [...listed.stdout.matchAll(/^\s*-\s+(\S+)\s*$/gm)].map((m) => m[1]);
if (listed.status !== 0 || scenarios.length === 0) {
  console.error("could not list the client scenarios:", listed.stderr);
  process.exit(1);
}
const retried = new Set(["sse-retry"]);
const out = mkdtempSync(join(tmpdir(), "vexa-conformance-"));

function runScenario(name) {
  const args = [cli, "client", "--command", join(bin, "mcp_conformance_client"), "--scenario", name,
    "--expected-failures", "mcp-conformance-expected-failures.yml", "--timeout", "30000", "-o", out];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"] });
    let text = "";
    child.stdout.on("data", (d) => (text += d));
    child.stderr.on("data", (d) => (text += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 5 * 60 * 1000);
    child.on("close", (code) => {
      clearTimeout(timer);
      resolve({ code, text });
    });
  });
}

const failed = [];
let next = 0;
async function worker() {
  while (next < scenarios.length) {
    const name = scenarios[next++];
    let r = await runScenario(name);
    if (r.code !== 0 && retried.has(name)) r = await runScenario(name);
    const verdict = r.code === 0 ? "ok" : "FAILED";
    console.log(`${verdict} ${name}`);
    if (r.code !== 0) {
      failed.push(name);
      console.log(r.text);
    }
  }
}
await Promise.all([worker(), worker(), worker(), worker()]);
rmSync(out, { recursive: true, force: true });
const passed = scenarios.length - failed.length;
console.log(`${passed} passed, ${failed.length} failed`);
process.exit(failed.length === 0 ? 0 : 1);
