// A name server on port 53 of 127.0.0.1 (UDP and TCP) that notes every question it is asked
// and answers localhost alone (127.0.0.1, ::1); any other name does not exist.
import { createSocket } from "node:dgram";
import { createServer } from "node:net";

const A = 1;
const AAAA = 28;
const TYPES = { 1: "A", 5: "CNAME", 28: "AAAA", 33: "SRV", 65: "HTTPS" };

// Loopback's own names (localhost and the names below it).
const isLoopbackName = (name) => /^(.+\.)?localhost\.?$/i.test(name);
// What a lookup of may be asked without reaching any host: loopback's names, and the names
// that exist nowhere (below .invalid), which tests name to make a lookup fail.
export const reachesNoHost = (name) => isLoopbackName(name) || /^(.+\.)?invalid\.?$/i.test(name);

// The question of a query: its name, type and where it ends; null when it is not one.
function question(query) {
  if (query.length < 12 || query[4] * 256 + query[5] !== 1) return null;
  const labels = [];
  let at = 12;
  while (at < query.length && query[at] !== 0) {
    const length = query[at];
    if (length > 63 || at + 1 + length > query.length) return null;
    labels.push(query.subarray(at + 1, at + 1 + length).toString("latin1"));
    at += 1 + length;
  }
  if (at + 5 > query.length) return null;
  return { name: labels.join(".").toLowerCase(), type: query.readUInt16BE(at + 1), end: at + 5 };
}

function answer(query, q) {
  const header = Buffer.alloc(12);
  query.copy(header, 0, 0, 2);
  const rd = query[2] & 0x01;
  const ours = isLoopbackName(q.name);
  const address = ours && q.type === A ? Buffer.from([127, 0, 0, 1]) : ours && q.type === AAAA ? Buffer.alloc(16) : null;
  if (address && q.type === AAAA) address[15] = 1;
  header[2] = 0x80 | (query[2] & 0x78) | rd; // a response, the query's opcode, recursion as asked
  header[3] = 0x80 | (ours ? 0 : 3); // recursion available; NXDOMAIN for every other name
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(address ? 1 : 0, 6);
  const parts = [header, query.subarray(12, q.end)];
  if (address) {
    const record = Buffer.alloc(12);
    record.writeUInt16BE(0xc00c, 0); // the question's name
    record.writeUInt16BE(q.type, 2);
    record.writeUInt16BE(1, 4); // IN
    record.writeUInt32BE(60, 6);
    record.writeUInt16BE(address.length, 10);
    parts.push(record, address);
  }
  return Buffer.concat(parts);
}

// Serves until the process ends (its sockets keep nothing alive). `asked` holds every
// question as "name type".
export async function startNameServer({ host = "127.0.0.1", port = 53 } = {}) {
  const asked = [];
  const reply = (query) => {
    const q = question(query);
    if (!q) return null;
    asked.push(`${q.name} ${TYPES[q.type] ?? q.type}`);
    return answer(query, q);
  };
  const udp = createSocket("udp4");
  udp.on("message", (query, from) => {
    const out = reply(query);
    if (out) udp.send(out, from.port, from.address);
  });
  await new Promise((resolve, reject) => {
    udp.once("error", reject);
    udp.bind(port, host, resolve);
  });
  udp.unref();
  const tcp = createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.unref();
    socket.on("error", () => {});
    socket.on("data", (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const out = reply(pending.subarray(2, 2 + pending.readUInt16BE(0)));
        pending = pending.subarray(2 + pending.readUInt16BE(0));
        if (!out) return socket.destroy();
        const length = Buffer.alloc(2);
        length.writeUInt16BE(out.length);
        socket.write(Buffer.concat([length, out]));
      }
    });
  });
  await new Promise((resolve, reject) => {
    tcp.once("error", reject);
    tcp.listen(port, host, resolve);
  });
  tcp.unref();
  return { asked };
}
