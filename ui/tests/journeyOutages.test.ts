import { describe, expect, it } from "vitest";
import { outages } from "./e2e/outages.mjs";

const HOST = "127.0.0.1:4100";
const refused = "Failed to load resource: net::ERR_CONNECTION_REFUSED";

describe("the journeys' outages", () => {
  // vexa at HOST stopped by the journey at 1000, the next one up at 2000.
  const down = outages();
  down.stopping(HOST, 1000);
  down.started(2000);

  it.each([
    ["a refused request to the stopped vexa while it was down", refused, `http://${HOST}/ipc/list`, 1500, true],
    ["a request reset as it went down", "Failed to load resource: net::ERR_EMPTY_RESPONSE", `http://${HOST}/ipc/x`, 1000, true],
    ["a refused request just before the next vexa was up", refused, `http://${HOST}/ipc/list`, 1999, true],
    ["a refused request before the journey stopped it", refused, `http://${HOST}/ipc/list`, 999, false],
    ["a refused request once the next vexa was up", refused, `http://${HOST}/ipc/list`, 2001, false],
    ["a refused request to another host meanwhile", refused, "http://127.0.0.1:4101/ipc/list", 1500, false],
    ["a server's answer meanwhile", "Failed to load resource: the server responded with a status of 500", `http://${HOST}/ipc/x`, 1500, false],
    ["the page's own error meanwhile", "[bridge] Failed to fetch: net::ERR_CONNECTION_REFUSED", `http://${HOST}/assets/index.js`, 1500, false],
    ["a line without an address", refused, "", 1500, false],
  ])("%s: %s", (_, text, url, at, explained) => {
    expect(down.explains({ text, url, at })).toBe(explained);
  });

  it("an outage not yet over explains failures until a vexa starts", () => {
    const open = outages();
    open.stopping(HOST, 1000);
    expect(open.explains({ text: refused, url: `http://${HOST}/`, at: 1e12 })).toBe(true);
    open.started(5000);
    expect(open.explains({ text: refused, url: `http://${HOST}/`, at: 6000 })).toBe(false);
  });
});
