// The custom provider form: Base URL stands above the models it lists; with it empty, Load
// models asks for it and nothing is sent (the native side refuses such a probe too); a Base
// URL where nothing listens says what to check; the Anthropic-compatible form shows its own
// examples. Each at 1280×800 and 800×600.
import { createServer } from "node:net";
import { check, journey, until } from "./kit.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

/** A loopback port where nothing listens (taken, then given back). */
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const body = async (ctx) => {
  const { page, model, step, shot, call } = ctx;
  const shots = async (label) => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(`${label}-${size.width}`);
    }
    await page.setViewportSize(SIZES[0]);
  };
  const probes = [];
  page.on("request", (r) => r.url().includes("/ipc/provider_catalog_probe_models") && probes.push(r.postData()));

  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const openEditor = async (card) => {
    await page.getByRole("button", { name: "Open settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    await settings.getByRole("button", { name: "AI Provider" }).click();
    await settings.getByRole("button", { name: "+ Add Connection" }).click();
    await page.getByRole("dialog", { name: "Choose a provider" }).getByRole("button", { name: new RegExp(card.replace(/[()]/g, "\\$&")) }).click();
    const editor = page.getByRole("dialog", { name: `Add ${card}` });
    await editor.waitFor();
    return editor;
  };

  step("the OpenAI-compatible form: Base URL above Model ID and Load models");
  let editor = await openEditor("Custom (OpenAI-compatible)");
  const top = async (locator) => (await locator.boundingBox()).y;
  const baseUrl = editor.getByLabel("Base URL");
  const load = editor.getByRole("button", { name: "Load models" });
  check((await top(baseUrl)) < (await top(load)), "Base URL stands below the Load models that needs it");
  check((await baseUrl.getAttribute("placeholder")) === "e.g. http://localhost:8000/v1", `Base URL example: ${await baseUrl.getAttribute("placeholder")}`);
  check((await editor.getByLabel("Connection Name").getAttribute("placeholder")) === "e.g. My OpenAI-compatible server", "the name example");
  await editor.getByLabel("Connection Name").fill("My server");
  await editor.getByLabel(/API Key/).fill("sk-typed-for-my-server");

  step("Load models with no Base URL asks for it, and sends nothing");
  await load.click();
  await editor.getByRole("alert").getByText("Enter the Base URL of your server first (for example http://localhost:8000/v1), then load its models.").waitFor();
  check(probes.length === 0, `the probe went out without a Base URL: ${probes}`);
  await until(() => baseUrl.evaluate((el) => el === document.activeElement), "the Base URL field to take the focus");
  await shots("asks-for-base-url");

  step("a Base URL where nothing listens says what to check");
  const port = await closedPort();
  await baseUrl.fill(`http://127.0.0.1:${port}/v1`);
  await load.click();
  const refused = editor.getByRole("alert");
  await refused.getByText(`Could not reach http://127.0.0.1:${port}/v1. Check the Base URL and that the server is running there`, { exact: false }).waitFor();
  await shots("nothing-listens");

  step("the right Base URL lists the models");
  await baseUrl.fill(model.baseUrl);
  await load.click();
  await until(async () => (await editor.locator("select option").allTextContents()).includes("stand-in-model"), "the model list");
  check((await editor.getByRole("alert").count()) === 0, "an error stays after the models loaded");
  await shots("models-loaded");
  await editor.getByRole("button", { name: "Cancel" }).click();
  await page.keyboard.press("Escape");

  step("the Anthropic-compatible form shows its own examples");
  editor = await openEditor("Custom (Anthropic-compatible)");
  const placeholder = (label) => editor.getByLabel(label).getAttribute("placeholder");
  check((await placeholder(/API Key/)) === "sk-ant-...", `key example: ${await placeholder(/API Key/)}`);
  check((await placeholder("Base URL")) === "e.g. http://localhost:4000", `Base URL example: ${await placeholder("Base URL")}`);
  check((await editor.getByPlaceholder("e.g. claude-sonnet-4-5").count()) === 1, "the model example is not Anthropic's");
  check((await editor.getByPlaceholder("e.g. gpt-4o-mini").count()) === 0, "the Anthropic form shows OpenAI's model example");
  await editor.getByRole("button", { name: "Load models" }).click();
  await editor.getByRole("alert").getByText("Enter the Base URL of your server first (for example http://localhost:4000)", { exact: false }).waitFor();
  await shots("anthropic-form");
  await editor.getByRole("button", { name: "Cancel" }).click();

  step("the native side refuses such a probe as well");
  let refusal = "";
  await call("provider_catalog_probe_models", {
    request: { protocolId: "anthropic", connectionId: null, providerId: "custom-anthropic", baseUrl: null, apiKey: "sk-ant-typed" },
  }).catch((e) => (refusal = e.message));
  check(refusal.includes("Enter the Base URL of your server before loading its models"), `the native refusal: ${refusal}`);
  const listed = (await model.requests()).filter((r) => r.route === "models");
  check(
    listed.length === 1 && listed[0].headers.authorization === "Bearer sk-typed-for-my-server",
    `the server was asked for its models ${listed.length} times, not only with its Base URL`,
  );
};
// The probe where nothing listens answers so.
body.allowedErrors = [/command provider_catalog_probe_models answered 400: .*Could not reach/, /Model probe failed: Could not reach/];

await journey("custom_provider", body);
