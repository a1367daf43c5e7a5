import { describe, expect, it } from "vitest";
import { formatCount, formatElapsed, formatRelativeAge } from "../src/shared/format";
import { errorText, rethrowWithContext } from "../src/bridge/errors";

describe("formatRelativeAge", () => {
  const now = 1_000_000_000;
  it.each([
    [null, "Never"],
    [undefined, "Never"],
    [now, "0s ago"],
    [now + 5000, "0s ago"],
    [now - 59_999, "59s ago"],
    [now - 60_000, "1m ago"],
    [now - 3_599_000, "59m ago"],
    [now - 3_600_000, "1h ago"],
    [now - 86_399_000, "23h ago"],
    [now - 86_400_000, "1d ago"],
    [now - 10 * 86_400_000, "10d ago"],
  ])("%s → %s", (time, text) => expect(formatRelativeAge(time, now)).toBe(text));
});

describe("formatCount", () => {
  it.each([
    [0, false, "0"],
    [1234, false, "1234"],
    [1000, true, "1,000+"],
    [12345, true, "12,345+"],
  ])("%i capped=%s → %s", (count, capped, text) => expect(formatCount(count, capped, "en-US")).toBe(text));
});

describe("formatElapsed", () => {
  it.each([
    [7000, "0:07"],
    [750_000, "12:30"],
    [-5000, "0:00"],
    [60_999, "1:00"],
  ])("%i → %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe("error text rules", () => {
  it.each([
    ["native text", "fallback", "native text"],
    ["", "fallback", ""],
    [new Error("boom"), "fallback", "boom"],
    [new Error(""), "fallback", "fallback"],
    [{}, "fallback", "fallback"],
    [{ message: "shaped" }, "fallback", "shaped"],
    [null, "fallback", "fallback"],
    [42, "fallback", "fallback"],
  ])("errorText(%j)", (error, fallback, text) => expect(errorText(error, fallback)).toBe(text));

  it("rethrowWithContext prefixes the context", () => {
    expect(() => rethrowWithContext("Failed to get MCP servers", "Lock error: poisoned")).toThrow(
      "Failed to get MCP servers: Lock error: poisoned",
    );
    expect(() => rethrowWithContext("Ctx", new Error("inner"))).toThrow("Ctx: inner");
  });
});
