import { describe, expect, it } from "vitest";
import type { ProviderCatalogEntry, ProviderConnection } from "../src/bridge/types";
import {
  cliDetectionText,
  connectionEndpointText,
  defaultForm,
  formPlaceholders,
  keyPlaceholder,
  logoPath,
  modelChoiceLabel,
  probeNeedsBaseUrl,
  probeRequest,
  resolveCatalogProviderId,
  saveRequest,
  validateForm,
} from "../src/settings/providerLogic";

const catalog = [
  { id: "openrouter", protocolId: "openai", defaultBaseUrl: "https://openrouter.ai/api/v1/", displayName: "OpenRouter" },
  { id: "openai", protocolId: "openai", defaultBaseUrl: "https://api.openai.com/v1", displayName: "OpenAI" },
] as ProviderCatalogEntry[];
const conn = (extra: Partial<ProviderConnection>): ProviderConnection => ({ id: "c", name: "C", protocolId: "openai", enabled: true, ...extra });

describe("resolveCatalogProviderId", () => {
  it.each([
    [{ providerId: "", baseUrl: " HTTPS://openrouter.ai/api/v1// " }, "openrouter"],
    [{ providerId: "openai", baseUrl: "https://openrouter.ai/api/v1" }, "openrouter"],
    [{ providerId: "", baseUrl: "http://localhost:8080/v1" }, "custom-openai"],
    [{ providerId: "openai", baseUrl: "https://api.openai.com/v1/" }, "openai"],
    [{ providerId: "", baseUrl: "" }, "openai"],
    [{ providerId: "deepseek", baseUrl: "http://x" }, "deepseek"],
  ])("%j → %s", (extra, id) => expect(resolveCatalogProviderId(conn(extra), catalog)).toBe(id));
});

describe("provider form", () => {
  it.each([
    [{ name: " " }, false, true, "Connection name is required."],
    [{ name: "n" }, false, true, "Model ID is required."],
    [{ name: "n", modelId: "m" }, false, true, "API key is required for new connections."],
    [{ name: "n", modelId: "m" }, false, false, null],
    [{ name: "n", modelId: "m", id: "c" }, false, true, null],
    [{ name: "n" }, true, true, null],
  ])("%j cli=%s keyRequired=%s", (patch, cli, keyRequired, problem) => {
    expect(validateForm({ ...defaultForm(), ...patch }, cli, keyRequired)).toBe(problem);
  });

  it("an edit with an empty key keeps the stored key; a CLI connection never sends one", () => {
    const form = { ...defaultForm(), id: "c", name: " Mine ", modelId: " gpt ", baseUrl: " ", apiKey: "  " };
    expect(saveRequest(form, false)).toEqual({
      name: "Mine",
      protocolId: "openai",
      providerId: "openai",
      apiKey: null,
      authMode: null,
      baseUrl: null,
      modelId: "gpt",
      accountLabel: null,
    });
    const cli = { ...defaultForm(), name: "Claude", protocolId: "claude-code", providerId: "", apiKey: "sk-secret" };
    expect(saveRequest(cli, true)).toMatchObject({ apiKey: null, authMode: "subscription_login", providerId: "claude-code", modelId: "" });
  });

  it("the probe uses the typed endpoint, else the entry's default", () => {
    const form = { ...defaultForm(), providerId: "openrouter", apiKey: " k " };
    expect(probeRequest(form, null, catalog[0])).toEqual({
      protocolId: "openai",
      connectionId: null,
      providerId: "openrouter",
      baseUrl: "https://openrouter.ai/api/v1/",
      apiKey: "k",
    });
  });

  it("a custom server's form asks for its Base URL before loading models; a provider with its own address does not", () => {
    const custom = { id: "custom-anthropic", protocolId: "anthropic", displayName: "Custom (Anthropic-compatible)" } as ProviderCatalogEntry;
    const form = { ...defaultForm(), protocolId: "anthropic", providerId: "custom-anthropic", apiKey: "sk-ant-x" };
    expect(probeNeedsBaseUrl(form, custom)).toBe("Enter the Base URL of your server first (for example http://localhost:4000), then load its models.");
    expect(probeNeedsBaseUrl({ ...form, baseUrl: "  " }, custom)).not.toBeNull();
    expect(probeNeedsBaseUrl({ ...form, baseUrl: "http://10.0.0.2:4000" }, custom)).toBeNull();
    expect(probeNeedsBaseUrl({ ...defaultForm(), providerId: "openrouter" }, catalog[0])).toBeNull();
    expect(probeNeedsBaseUrl({ ...defaultForm(), providerId: "mine" }, null)).toMatch(/for example http:\/\/localhost:8000\/v1/);
  });

  it.each([
    ["anthropic", { id: "anthropic", displayName: "Anthropic", defaultBaseUrl: "https://api.anthropic.com", curatedModels: [{ id: "claude-sonnet-4-5" }] }, {
      name: "e.g. Personal Anthropic",
      model: "e.g. claude-sonnet-4-5",
      baseUrl: "https://api.anthropic.com",
    }],
    ["anthropic", { id: "custom-anthropic", displayName: "Custom (Anthropic-compatible)", curatedModels: [] }, {
      name: "e.g. My Anthropic-compatible server",
      model: "e.g. claude-sonnet-4-5",
      baseUrl: "e.g. http://localhost:4000",
    }],
    ["openai", { id: "custom-openai", displayName: "Custom (OpenAI-compatible)" }, {
      name: "e.g. My OpenAI-compatible server",
      model: "e.g. gpt-4o-mini",
      baseUrl: "e.g. http://localhost:8000/v1",
    }],
  ])("the %s form of %j shows its own examples", (protocolId, entry, placeholders) => {
    expect(formPlaceholders({ ...defaultForm(), protocolId }, entry as ProviderCatalogEntry)).toEqual(placeholders);
  });

  it.each([
    [true, "abcd", "••••abcd — leave blank to keep"],
    [true, null, "Leave blank to keep existing key"],
    [false, null, "sk-..."],
  ])("key placeholder editing=%s hint=%s", (editing, hint, text) => expect(keyPlaceholder(editing, hint, "openai")).toBe(text));

  it("row endpoints, logos and model labels", () => {
    expect(connectionEndpointText(conn({ authMode: "subscription_login", protocolId: "codex" }))).toBe("codex");
    expect(connectionEndpointText(conn({}))).toBe("api.openai.com/v1");
    expect(logoPath("anthropic", "dark")).toBe("/provider-catalog/anthropic-dark.svg");
    expect(logoPath("vllm", "dark")).toBe("/provider-catalog/vllm.svg");
    expect(logoPath(" ", "light")).toBeNull();
    expect(modelChoiceLabel({ id: "m", displayName: "Model" })).toBe("Model (m)");
    expect(modelChoiceLabel({ id: "m", displayName: "m" })).toBe("m");
  });
});

describe("CLI agent detection on the picker", () => {
  const detections = [
    { provider: { type: "opencode" }, available: false },
    { provider: { type: "claude" }, available: true },
    { provider: { type: "codex" }, available: false },
  ];
  it.each([
    ["claude-code", "Installed (claude)"],
    ["codex", "Not installed"],
    ["opencode", "Not installed"],
  ])("%s reads %s", (protocol, text) => expect(cliDetectionText(protocol, detections)).toBe(text));
  it("says nothing of installation before the detection answers", () => {
    expect(cliDetectionText("claude-code", null)).toBe("Runs through the local CLI");
  });
});
