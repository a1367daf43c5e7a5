// The event socket against a real WebSocket server on the loopback: a lost socket comes
// back by itself, and only a socket that comes back tells the views to read again.
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import { WebSocket, WebSocketServer } from "ws";
import { configureBridge, listen, onReconnect } from "../src/bridge/transport";

let server: WebSocketServer;
let connections = 0;
const offered: (string | undefined)[] = [];

beforeAll(async () => {
  server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ipc/events" });
  await new Promise<void>((resolve) => server.once("listening", () => resolve()));
  server.on("connection", (socket, request) => {
    connections += 1;
    offered.push(request.headers["sec-websocket-protocol"]);
    socket.send(JSON.stringify({ kind: "event", event: "test://hello", payload: { connection: connections } }));
    // The first socket is dropped, as by a network hiccup or a suspended machine.
    if (connections === 1) setTimeout(() => socket.terminate(), 50);
  });
  const { port } = server.address() as AddressInfo;
  configureBridge({
    origin: () => `http://127.0.0.1:${port}`,
    WebSocket: WebSocket as unknown as typeof globalThis.WebSocket,
    token: () => "launch-token",
  });
});

afterAll(async () => {
  const closed = new Promise<void>((resolve) => server.close(() => resolve()));
  for (const client of server.clients) client.terminate();
  await closed;
});

it("a dropped event socket reconnects and announces it once; the first open announces nothing", async () => {
  const heard: number[] = [];
  let reconnects = 0;
  const stop = onReconnect(() => (reconnects += 1));
  const back = new Promise<void>((resolve) => onReconnect(resolve));
  await listen<{ connection: number }>("test://hello", ({ payload }) => heard.push(payload.connection));
  await back;
  await expect.poll(() => heard, { timeout: 10000 }).toEqual([1, 2]);
  expect(reconnects).toBe(1);
  // Each socket names the launch token as a subprotocol (a browser cannot set headers on it).
  expect(offered.map((p) => p?.split(/, */))).toEqual([
    ["vexa-bridge", "vexa-token.launch-token"],
    ["vexa-bridge", "vexa-token.launch-token"],
  ]);
  stop();
});
