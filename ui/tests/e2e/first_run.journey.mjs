// First run: configure a provider from the workspace page, load its models, save, test it,
// then send a message and watch the streamed reply render a table, code and a diagram.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, journey, until } from "./kit.mjs";

const KEY = "sk-stand-in-first-run-0123456789";

const REPLY = [
  "Here is the plan.\n\n",
  "| step | owner | done |\n",
  "|---|---|:-:|\n",
  "| build | ci | yes |\n",
  "| test | you | no |\n\n",
  "```python\n",
  "def greet(name):\n",
  '    return f"hello {name}"\n',
  "```\n\n",
  "```mermaid\n",
  "graph TD\n",
  "  A[Start] --> B{Ready?}\n",
  "  B -->|yes| C[Ship]\n",
  "  B -->|no| A\n",
  "```\n\n",
  "That is all.",
];

await journey("first_run", async ({ page, model, vexa, shot, step, isPending }) => {
  step("open the page on a fresh home");
  await page.goto(vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.locator("#splash-screen").waitFor({ state: "detached" });
  check(!page.url().includes("token="), "the launch token stays in the address bar");
  const missing = page.getByRole("button", { name: "Configure a provider first" });
  await missing.waitFor();
  await shot("first-run");

  step("configure a provider: the custom OpenAI-compatible endpoint at the stand-in");
  await missing.click();
  const picker = page.getByRole("dialog", { name: "Choose a provider" });
  await picker.waitFor();
  // Every provider shows its logo, not the letter tile of a logo the page cannot load.
  await until(
    () => picker.locator("img.provider-logo").evaluateAll((imgs) => imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)),
    "every provider logo to load",
  );
  check((await picker.locator(".provider-logo-tile").count()) === 0, "a provider shows a letter tile instead of its logo");
  const served = await page.evaluate(async () =>
    Promise.all(["/provider-catalog/ollama-dark.svg", "/icons/gemini.svg", "/provider-catalog/vllm-dark.svg"].map(async (path) => (await fetch(path)).headers.get("content-type"))),
  );
  check(served[0] === "image/svg+xml" && served[1] === "image/svg+xml", `the logos are served as images: ${served}`);
  check(served[2].startsWith("text/html"), `a logo that does not exist is the page: ${served[2]}`);
  await shot("provider-picker");
  await page.getByRole("button", { name: /Custom \(OpenAI-compatible\)/ }).click();
  const editor = page.getByRole("dialog", { name: /Add Custom \(OpenAI-compatible\)/ });
  await editor.waitFor();
  await editor.getByLabel("Connection Name").fill("Stand-in");
  await editor.getByLabel(/API Key/).fill(KEY);
  await editor.getByLabel("Base URL").fill(model.baseUrl);

  step("load models");
  await editor.getByRole("button", { name: "Load models" }).click();
  const modelSelect = editor.locator("select");
  await until(async () => (await modelSelect.locator("option").allTextContents()).includes("stand-in-model"), "the model list");
  await modelSelect.selectOption("stand-in-model");
  check((await editor.getByPlaceholder("e.g. gpt-4o-mini").inputValue()) === "stand-in-model", "choosing a model fills the field");
  await shot("editor-models-loaded");
  const probe = (await model.requests()).find((r) => r.route === "models");
  check(probe?.headers.authorization === `Bearer ${KEY}`, "the model probe carries the typed key");

  step("save");
  await editor.getByRole("button", { name: "Add Connection" }).click();
  await page.getByText("Connection created.").waitFor();
  await editor.waitFor({ state: "detached" });
  const row = page.locator(".connection-row", { hasText: "Stand-in" });
  await row.waitFor();
  check((await row.innerText()).includes("stand-in-model"), "the row shows the model id");
  const config = readFileSync(join(vexa.appHome, "config.json"), "utf8");
  check(config.includes('"name": "Stand-in"') && !config.includes(KEY), "the key is kept out of config.json");
  await shot("connection-saved");

  step("test");
  await row.getByRole("button", { name: "Test" }).click();
  // The result shows at the connection tested, not in a banner above the list.
  await row.getByRole("status").getByText("Connection test succeeded.").waitFor();
  check((await page.locator(".provider-pane .banner", { hasText: "Connection test" }).count()) === 0, "the test result shows in a banner");
  await shot("connection-tested");

  step("back on the workspace page");
  await page.getByRole("dialog", { name: "Settings" }).getByRole("button", { name: "Close", exact: true }).click();
  // The bar lists connections only together with the MCP servers; until that command is
  // built natively the bar keeps asking for a provider.
  if (isPending("get_mcp_servers")) {
    step("get_mcp_servers is not built yet: the bar cannot list the connection");
  } else {
    await page.getByRole("combobox", { name: "Provider connection" }).waitFor();
    check((await missing.count()) === 0, "the missing-provider badge stays after saving");
  }
  await shot("provider-chosen");

  step("send a message; the stand-in streams a table, code and a diagram");
  await model.reset();
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, ...REPLY.map((text) => ({ text })), { finish: "stop" }],
    chunk_delay_ms: 60,
  });
  await page.locator(".composer-input").fill("Plan the release, please.");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-user", { hasText: "Plan the release, please." }).waitFor();
  await page.locator(".transcript table").waitFor();
  await shot("streaming");
  await page.getByText("That is all.").waitFor();
  await page.locator('[data-testid="mermaid-diagram"] svg').waitFor();
  const table = await page.locator(".transcript table").innerText();
  check(/build\s+ci\s+yes/.test(table) && /test\s+you\s+no/.test(table), `the table reads row by row: ${table}`);
  check((await page.locator(".transcript pre code.hljs .hljs-keyword").count()) > 0, "the code block is highlighted");
  check(
    (await page.locator('[data-testid="mermaid-diagram"] svg').innerHTML()).includes("Ship"),
    "the diagram carries its labels",
  );
  check((await page.locator(".transcript").getByText("```").count()) === 0, "no raw fence is left on screen");
  await shot("reply-rendered");

  const chat = (await model.requests()).find((r) => r.route === "chat");
  check(chat?.headers.authorization === `Bearer ${KEY}`, "the run authenticates with the stored key");
  check(chat?.json?.model === "stand-in-model", "the run asks for the chosen model");
  check(
    chat.json.messages.some((m) => m.role === "user" && JSON.stringify(m.content).includes("Plan the release")),
    "the run sends the user's message",
  );
});
