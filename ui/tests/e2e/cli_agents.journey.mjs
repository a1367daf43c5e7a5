// A computer with only Claude Code installed (the scripted stand-in CLI, found on PATH as
// `claude`): the first start registers it as a connection, the provider picker tells which
// CLI agents are installed, and a message runs through the CLI with its reply streamed into
// the transcript.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchVexa } from "./launch_vexa.mjs";
import { check, journey, until } from "./kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const standIn = resolve(here, "../../../tests/support/stand_in_cli.py");
const scratch = mkdtempSync(join(tmpdir(), "vexa-cli-journey-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const bin = join(scratch, "bin");
// The CLI runs inside its wall, where what it writes outlives its turn only in the folders
// its agent is granted: the stand-in keeps its plan and log in one.
const home = mkdtempSync(join(tmpdir(), "vexa-home-"));
const cliDir = join(home, "stand-in");
mkdirSync(bin);
mkdirSync(cliDir, { recursive: true, mode: 0o700 });
symlinkSync(standIn, join(bin, "claude"));
// Answers every input line as Claude Code would, in a few streamed pieces.
writeFileSync(join(cliDir, "plan.json"), JSON.stringify({ mode: "claude", chunks: 4, delay: 0.15 }));

// Each agent's wall passes the stand-in only that agent's own variables.
const env = {
  PATH: `${bin}:${process.env.PATH}`,
  CLAUDE_STAND_IN_CLI_DIR: cliDir,
  CODEX_STAND_IN_CLI_DIR: cliDir,
  OPENCODE_STAND_IN_CLI_DIR: cliDir,
};

await journey(
  "cli_agents",
  async ({ page, vexa, call, shot, step }) => {
    step("the first start found Claude Code and registered it");
    const connections = await call("provider_connection_list", {});
    check(connections.length === 1 && connections[0].protocolId === "claude-code", `one Claude Code connection: ${JSON.stringify(connections)}`);

    await page.goto(vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.locator("#splash-screen").waitFor({ state: "detached" });

    step("the provider picker shows which CLI agents this computer has");
    await page.getByRole("button", { name: "Open settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    await settings.getByRole("button", { name: "+ Add Connection" }).click();
    const picker = page.getByRole("dialog", { name: "Choose a provider" });
    await picker.waitFor();
    await picker.getByRole("button", { name: /Claude Code.*Installed \(claude\)/ }).waitFor();
    await picker.getByRole("button", { name: /Codex.*Not installed/ }).waitFor();
    await picker.getByRole("button", { name: /OpenCode.*Not installed/ }).waitFor();
    await shot("cli-detection");
    await picker.getByRole("button", { name: "Close" }).click();
    await settings.getByRole("button", { name: "Close", exact: true }).click();

    step("a message runs through the CLI; its reply streams into the transcript");
    const workspaceId = page.url().match(/\/workspace\/([^/?#]+)/)[1];
    const [agent] = await call("workspace_list_agents", { workspaceId });
    const execution = structuredClone(agent.execution);
    execution.filesystem.extraPaths.push({ path: cliDir, access: "read_write" });
    await call("workspace_update_agent", {
      request: {
        workspaceId,
        agentId: agent.id,
        name: agent.agentName ?? "Manager",
        description: typeof agent.description === "string" ? agent.description : "",
        selectedSkillIds: agent.skillIds ?? [],
        selectedMcpServerIds: agent.selectedMcpServerIds ?? [],
        providerConnectionIds: agent.providerConnectionIds ?? [],
        execution,
        enabled: true,
      },
    });
    await page.locator(".composer-input").fill("Hello CLI");
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-user", { hasText: "Hello CLI" }).waitFor();
    await page.getByText("[Hello CLI:0][Hello CLI:1]", { exact: false }).waitFor({ timeout: 30000 });
    await page.getByText("[Hello CLI:3]", { exact: false }).waitFor({ timeout: 30000 });
    await shot("cli-reply");
    const received = readFileSync(join(cliDir, "received.txt"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    check(received.length === 1 && received[0].includes("Hello CLI"), `the CLI got the message once: ${JSON.stringify(received)}`);
    const call1 = JSON.parse(readFileSync(join(cliDir, "call-1.json"), "utf8"));
    check(call1.argv.includes("--strict-mcp-config") && call1.argv.includes("--mcp-config"), "the CLI is pointed at our MCP server only");
    await until(async () => {
      const text = await page.locator(".transcript").innerText();
      return !/failed/i.test(text) && text.includes("[Hello CLI:3]");
    }, "the run ends without an error on screen");
  },
  { launch: () => launchVexa(undefined, { home, env }) },
);
