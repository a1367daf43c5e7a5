// The event socket against a real WebSocket server on the loopback: several frames sent as
// one message (an array, as the native side sends what was waiting) reach their listeners
// and channels one by one, in their order, as single frames do.
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import { WebSocket, WebSocketServer } from "ws";
import { Channel, configureBridge, invoke, listen } from "../src/bridge/transport";

let server: WebSocketServer;
let send: (text: string) => void = () => {};
let opened: Promise<void>;

beforeAll(async () => {
  server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ipc/events" });
  await new Promise<void>((resolve) => server.once("listening", () => resolve()));
  opened = new Promise<void>((resolve) =>
    server.on("connection", (socket) => {
      send = (text) => socket.send(text);
      resolve();
    }),
  );
  const { port } = server.address() as AddressInfo;
  configureBridge({
    origin: () => `http://127.0.0.1:${port}`,
    WebSocket: WebSocket as unknown as typeof globalThis.WebSocket,
    token: () => "launch-token",
    fetch: async () => new Response("null", { status: 200 }),
  });
});

afterAll(async () => {
  const closed = new Promise<void>((resolve) => server.close(() => resolve()));
  for (const client of server.clients) client.terminate();
  await closed;
});

it("a batch of frames in one message reaches every listener and channel in order", async () => {
  const heard: string[] = [];
  await listen<{ n: number }>("test://a", ({ payload }) => heard.push(`a${payload.n}`));
  await listen<{ n: number }>("test://b", ({ payload }) => heard.push(`b${payload.n}`));
  const channel = new Channel<string>((m) => heard.push(`channel ${m}`));
  channel.onend = () => heard.push("channel end");
  await invoke("open_stream", { onEvent: channel });
  await opened;

  const batch = [];
  const want = [];
  for (let n = 0; n < 500; n++) {
    const event = n % 3 === 0 ? "test://b" : "test://a";
    batch.push({ kind: "event", event, payload: { n } });
    want.push(`${event.slice(-1)}${n}`);
    if (n % 100 === 0) {
      batch.push({ kind: "channel", channel: channel.id, index: n / 100, message: `m${n}` });
      want.push(`channel m${n}`);
    }
  }
  batch.push({ kind: "channel_end", channel: channel.id });
  want.push("channel end");
  // Frames nobody understands are passed over without losing those after them.
  batch.splice(10, 0, null, 7, { kind: "event" }, [{ kind: "event", event: "test://a", payload: { n: -1 } }]);
  send(JSON.stringify(batch));
  // A single frame after the batch still reads as before.
  send(JSON.stringify({ kind: "event", event: "test://a", payload: { n: 500 } }));
  want.push("a500");

  await expect.poll(() => heard.length, { timeout: 10000 }).toBe(want.length);
  expect(heard).toEqual(want);
});
