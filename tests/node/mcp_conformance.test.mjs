// Runs the MCP conformance suite, at its newest 0.1 and 0.2 releases, against both of our
// ends: its client scenarios against our client (the mcp_conformance_client driver of the
// build), the 0.1 release's server scenarios against the loopback MCP endpoint (the
// local_mcp_endpoint program of the build). The suite sends no credentials of its own, so
// it reaches the endpoint through a proxy on 127.0.0.1 that adds the bound turn's bearer
// token and passes everything else on as it came (the Host header too). Scenarios that
// cannot pass by design are listed, each with its reason, in the release's
// mcp-conformance-*expected-failures.yml; the check fails on any other failure and on a
// listed scenario that starts to pass.
//
// The suite needs Node 22 or later (fs.globSync), as the page's build tools do: the one
// scripts/setup.sh makes sure of.
//
// The scenarios run a few at a time rather than all at once: "sse-retry" times the
// client's reconnection against the server's retry field, which a machine busy with
// twenty clients at once cannot keep. It alone gets a second attempt when it fails.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const bin = process.env.VEXA_BIN_DIR;
if (!bin) {
  console.error("VEXA_BIN_DIR is not set");
  process.exit(1);
}

if (Number(process.versions.node.split(".")[0]) < 22) {
  console.error(`the conformance suite needs Node 22, this is ${process.version}: run scripts/setup.sh`);
  process.exit(1);
}
const node = process.execPath;
// The releases: the second one's server scenarios are left out, to keep the run short.
const releases = [
  { name: "0.1", cli: "node_modules/@modelcontextprotocol/conformance/dist/index.js", baseline: "mcp-conformance-expected-failures.yml", server: true },
  { name: "0.2", cli: "node_modules/mcp-conformance-next/dist/index.js", baseline: "mcp-conformance-0.2-expected-failures.yml", server: false },
];

function scenarios(cli, mode) {
  const listed = spawnSync(node, [cli, "list", `--${mode}`], { encoding: "utf8" });
  const names = [...listed.stdout.matchAll(/^\s*-\s+(\S+)(?:\s+\[[^\]]*\])?\s*$/gm)].map((m) => m[1]);
  if (listed.status !== 0 || names.length === 0) {
    console.error(`could not list the ${mode} scenarios:`, listed.stderr);
    process.exit(1);
  }
  return names;
}

// The endpoint with a turn bound to it, and the proxy that speaks for that turn.
async function startEndpoint() {
  const child = spawn(join(bin, "local_mcp_endpoint"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", () => resolve(null));
  });
  const [url, token] = (first ?? "").split(" ");
  if (!url || !token) {
    console.error("local_mcp_endpoint did not start");
    process.exit(1);
  }
  const target = new URL(url);
  const proxy = http.createServer((req, res) => {
    const upstream = http.request(
      { host: target.hostname, port: target.port, path: req.url, method: req.method,
        headers: { ...req.headers, authorization: `Bearer ${token}` } },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.destroy());
    // A client that hangs up hangs up for the turn too: the endpoint sees it.
    res.on("close", () => upstream.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}${target.pathname}`,
    stop() {
      proxy.close();
      proxy.closeAllConnections();
      child.stdin.end();
    },
  };
}

function run(cli, args) {
  return new Promise((resolve) => {
    const child = spawn(node, [cli, ...args], { stdio: ["ignore", "pipe", "pipe"] });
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

const out = mkdtempSync(join(tmpdir(), "vexa-conformance-"));
const endpoint = await startEndpoint();
const jobs = releases.flatMap(({ name: release, cli, baseline, server }) => [
  ...scenarios(cli, "client").map((name) => ({
    label: `${release} client ${name}`,
    cli,
    retried: name === "sse-retry",
    args: ["client", "--command", join(bin, "mcp_conformance_client"), "--scenario", name,
      "--expected-failures", baseline, "--timeout", "30000", "-o", out],
  })),
  ...(server ? scenarios(cli, "server") : []).map((name) => ({
    label: `${release} server ${name}`,
    cli,
    retried: false,
    args: ["server", "--url", endpoint.url, "--scenario", name, "--expected-failures", baseline, "-o", out],
  })),
]);

const failed = [];
let next = 0;
async function worker() {
  while (next < jobs.length) {
    const job = jobs[next++];
    let r = await run(job.cli, job.args);
    if (r.code !== 0 && job.retried) r = await run(job.cli, job.args);
    console.log(`${r.code === 0 ? "ok" : "FAILED"} ${job.label}`);
    if (r.code !== 0) {
      failed.push(job.label);
      console.log(r.text);
    }
  }
}
await Promise.all([worker(), worker(), worker(), worker()]);
endpoint.stop();
rmSync(out, { recursive: true, force: true });
console.log(`${jobs.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length === 0 ? 0 : 1);
