import { describe, expect, it } from "vitest";
import { outages } from "./e2e/outages.mjs";

const HOST = "127.0.0.1:4100";
const line = (error: string) => `Failed to load resource: net::${error}`;
const refused = line("ERR_CONNECTION_REFUSED");
const reset = line("ERR_CONNECTION_RESET");

describe("the journeys' outages", () => {
  // vexa at HOST stopped by the journey at 1000, the next one up at 2000.
  const down = outages();
  down.stopping(HOST, 1000);
  down.started(2000);

  it.each([
    ["a refused request while vexa was down", refused, `http://${HOST}/ipc/list`, 1500, true, true],
    ["a refused request stamped once the next vexa was up", refused, `http://${HOST}/ipc/list`, 2300, true, true],
    ["a refused request once a vexa ended on its own", refused, `http://${HOST}/ipc/list`, 2300, false, false],
    ["a refused request before the journey stopped vexa", refused, `http://${HOST}/ipc/list`, 999, true, false],
    ["a refused request to another host meanwhile", refused, "http://127.0.0.1:4101/ipc/list", 1500, true, false],
    ["a request reset as vexa went down", reset, `http://${HOST}/ipc/x`, 1000, true, true],
    ["an empty answer just before the next vexa was up", line("ERR_EMPTY_RESPONSE"), `http://${HOST}/ipc/x`, 2000, true, true],
    ["a request reset by the next vexa", reset, `http://${HOST}/ipc/x`, 2001, true, false],
    ["a server's answer meanwhile", "Failed to load resource: the server responded with a status of 500", `http://${HOST}/ipc/x`, 1500, true, false],
    ["the page's own error meanwhile", "[bridge] Failed to fetch: net::ERR_CONNECTION_REFUSED", `http://${HOST}/assets/index.js`, 1500, true, false],
    ["a line without an address", refused, "", 1500, true, false],
  ])("%s", (_, text, url, at, alive, explained) => {
    expect(down.explains({ text, url, at, alive })).toBe(explained);
  });

  it("an outage not yet over explains any failure until a vexa starts", () => {
    const open = outages();
    open.stopping(HOST, 1000);
    expect(open.explains({ text: reset, url: `http://${HOST}/`, at: 1e12, alive: true })).toBe(true);
    open.started(5000);
    expect(open.explains({ text: reset, url: `http://${HOST}/`, at: 6000, alive: true })).toBe(false);
  });

  it("before the journey stops vexa nothing is explained", () => {
    expect(outages().explains({ text: refused, url: `http://${HOST}/`, at: 1500, alive: true })).toBe(false);
  });
});
