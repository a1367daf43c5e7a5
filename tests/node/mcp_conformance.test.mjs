// Runs the MCP conformance suite's client scenarios against our client (the
// mcp_conformance_client driver of the build). Scenarios that cannot pass by design are
// listed, each with its reason, in mcp-conformance-expected-failures.yml; the suite fails
// on any other failure and on a listed scenario that starts to pass.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}
const out = mkdtempSync(join(tmpdir(), "vexa-conformance-"));
const result = spawnSync(
  process.execPath,
  [
    "node_modules/@modelcontextprotocol/conformance/dist/index.js",
    "client",
    "--command",
    join(bin, "mcp_conformance_client"),
    "--suite",
    "all",
    "--expected-failures",
    "mcp-conformance-expected-failures.yml",
    "--timeout",
    "60000",
    "-o",
    out,
  ],
  { stdio: "inherit", timeout: 15 * 60 * 1000 },
);
rmSync(out, { recursive: true, force: true });
process.exit(result.status ?? 1);
