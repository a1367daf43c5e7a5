// Scripted stand-in for OpenAI- and Anthropic-compatible model services, for tests.
//
//   node server.mjs [--port N] [--tls-cert FILE --tls-key FILE]
//
// Listens on 127.0.0.1 (a free port unless --port is given; HTTPS with the given
// certificate) and prints {"port":N} as its first line on standard output. Routes are matched by path suffix, so any base URL
// prefix works: GET …/models, POST …/chat/completions, POST …/messages, POST …/responses.
//
// Control endpoints:
//   POST /__script    a JSON list of responses (or one object) to queue; each request
//                     takes the first queued entry whose route matches it
//   GET  /__requests  the requests received so far: method, path, query, headers, body,
//                     json (the parsed body or null), route, scripted, aborted
//   POST /__reset     forgets the queue and the requests
//   POST /__release   {"name": N}: lets the responses held under N go on (also later ones)
//
// A script entry:
//   route            "models" | "chat" | "messages" | "responses" | "*" | an exact path ("/elsewhere")
//   status, headers  the answer's status (200) and extra headers
//   body             a text, or a JSON value sent as application/json
//   sse              a list of events: {event, data, id} (data: text or JSON) or raw block text
//   openai           OpenAI chunk shorthands (below); "[DONE]" follows unless done: false
//   anthropic        Anthropic event shorthands (below)
//   responses        Responses event shorthands (below)
//   chunks           raw byte chunks, each a text or {hex} or {base64}, written as given
//   chunking         "events" (one write per event, default) | "whole" | "byte" |
//                    {"bytes": N} | "split_utf8" (every event cut inside a UTF-8 sequence)
//   crlf             true: SSE lines end with CR LF
//   delay_ms         wait before the status line
//   hold_before      a name: no status line until POST /__release names it
//   chunk_delay_ms   wait between writes
//   stall_after      stop writing after this many writes; stall_ms resumes (default: never)
//   hold             with stall_after: a name; writing resumes once POST /__release names it
//   holds            {"<write index>": name, …}: before that write, writing waits until
//                    POST /__release names it (several stops in one reply)
//   disconnect_after drop the connection after this many writes
//   end              false: never end the response
//   endless          after the entry's openai or anthropic items, one delta for ever (a
//                    model repeating itself): {text} (or {reasoning} for openai, {thinking}
//                    for anthropic, with {index}: the block's number; or {arguments}: a
//                    tool call's argument text, {id, name} naming the call; or
//                    {comment}: a keep-alive comment; an empty text: empty deltas), written
//                    `endless_batch` deltas (64) at a time as fast as the client reads
//                    (`endless_delay_ms` apart), until it leaves or `endless_bytes` bytes
//                    of delta text (of events, for those without text) went out
//
// A request's record also counts the body bytes it was sent (`sent`).
// OpenAI shorthands: {text}, {reasoning}, {role}, {tool_call: {index, id, name, arguments,
// pieces}} (pieces > 1 spreads the arguments over that many chunks), {finish}, {usage},
// {error} (an error object inside the stream), {chunk} (a literal chunk), {raw} (a block
// as is), "[DONE]".
// Anthropic shorthands: "message_start" or {message_start: {usage, model, id}},
// {text: "..." | [...]}, {thinking: [...], signature}, {tool_use: {id, name, input,
// pieces | partial_json: [...]}}, {message_delta: {stop_reason, usage}}, "message_stop",
// "ping", {error: {type, message}}, {event, data} (any event), {raw}. Content blocks are
// numbered in order unless they give an index.
//
// Responses shorthands (between response.created and response.completed): {text},
// {function_call: {name | name_suffix, arguments, call_id, namespace}} (name_suffix picks
// the first tool of the request whose name ends with it, and the namespace it stands in),
// {custom_tool_call: {name, input, call_id}} (a freeform tool's call), {usage} (of the
// completed response).
//
// Without a script the routes answer a default reply that echoes the last user message.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const queue = [];
const requests = [];
const holds = new Map(); // name -> { released, promise, resolve }

function holdOf(name) {
  let h = holds.get(name);
  if (!h) {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    h = { promise, resolve };
    holds.set(name, h);
  }
  return h;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function routeOf(method, path) {
  if (method === 'GET' && path.endsWith('/models')) return 'models';
  if (method === 'POST' && path.endsWith('/chat/completions')) return 'chat';
  if (method === 'POST' && path.endsWith('/messages')) return 'messages';
  if (method === 'POST' && path.endsWith('/responses')) return 'responses';
  return null;
}

function takeScript(route, path) {
  const i = queue.findIndex((e) => {
    const r = e.route ?? '*';
    return r === '*' || r === route || r === path;
  });
  return i < 0 ? null : queue.splice(i, 1)[0];
}

// ------------------------------------------------------------------ SSE text

function sseEvent(e) {
  if (typeof e === 'string') return e.endsWith('\n\n') ? e : e + '\n\n';
  let out = '';
  if (e.comment !== undefined) out += `: ${e.comment}\n`;
  if (e.id !== undefined) out += `id: ${e.id}\n`;
  if (e.event !== undefined) out += `event: ${e.event}\n`;
  if (e.data !== undefined) {
    const data = typeof e.data === 'string' ? e.data : JSON.stringify(e.data);
    for (const line of data.split('\n')) out += `data: ${line}\n`;
  }
  return out + '\n';
}

function openaiEvents(items, entry) {
  const base = { id: 'chatcmpl-stand-in', object: 'chat.completion.chunk', created: 1700000000, model: entry.model ?? 'stand-in-model' };
  const chunk = (choice) => ({ ...base, choices: [{ index: 0, delta: {}, finish_reason: null, ...choice }] });
  const out = [];
  for (const item of items) {
    if (item === '[DONE]') out.push({ data: '[DONE]' });
    else if (item.raw !== undefined) out.push(item.raw);
    else if (item.chunk !== undefined) out.push({ data: item.chunk });
    else if (item.text !== undefined) out.push({ data: chunk({ delta: { content: item.text } }) });
    else if (item.reasoning !== undefined) out.push({ data: chunk({ delta: { reasoning_content: item.reasoning } }) });
    else if (item.role !== undefined) out.push({ data: chunk({ delta: { role: item.role, content: '' } }) });
    else if (item.tool_call !== undefined) {
      const t = item.tool_call;
      const index = t.index ?? 0;
      const args = typeof t.arguments === 'string' ? t.arguments : JSON.stringify(t.arguments ?? {});
      const pieces = Math.max(1, t.pieces ?? 1);
      const head = { index, type: 'function', function: { name: t.name } };
      if (t.id !== undefined) head.id = t.id;
      if (pieces === 1) {
        head.function.arguments = args;
        out.push({ data: chunk({ delta: { tool_calls: [head] } }) });
      } else {
        head.function.arguments = '';
        out.push({ data: chunk({ delta: { tool_calls: [head] } }) });
        const size = Math.ceil(args.length / pieces);
        for (let i = 0; i < args.length; i += size)
          out.push({ data: chunk({ delta: { tool_calls: [{ index, function: { arguments: args.slice(i, i + size) } }] } }) });
      }
    } else if (item.finish !== undefined) out.push({ data: chunk({ finish_reason: item.finish }) });
    else if (item.usage !== undefined) out.push({ data: { ...base, choices: [], usage: item.usage } });
    else if (item.error !== undefined) out.push({ data: { error: item.error } });
    else throw new Error(`unknown openai shorthand: ${JSON.stringify(item)}`);
  }
  if (entry.done !== false && !items.includes('[DONE]')) out.push({ data: '[DONE]' });
  return out;
}

function anthropicEvents(items, entry) {
  const out = [];
  let next = 0;
  const ev = (event, data) => out.push({ event, data: { type: event, ...data } });
  for (const item of items) {
    if (item === 'message_start' || item.message_start !== undefined) {
      const m = item.message_start ?? {};
      ev('message_start', {
        message: {
          id: m.id ?? 'msg_stand_in', type: 'message', role: 'assistant', model: m.model ?? entry.model ?? 'stand-in-claude',
          content: [], stop_reason: null, stop_sequence: null, usage: m.usage ?? { input_tokens: 10, output_tokens: 1 },
        },
      });
    } else if (item === 'message_stop') ev('message_stop', {});
    else if (item === 'ping') ev('ping', {});
    else if (item.raw !== undefined) out.push(item.raw);
    else if (item.event !== undefined) out.push({ event: item.event, data: item.data });
    else if (item.text !== undefined) {
      const index = item.index ?? next;
      next = index + 1;
      ev('content_block_start', { index, content_block: { type: 'text', text: '' } });
      for (const t of [].concat(item.text)) ev('content_block_delta', { index, delta: { type: 'text_delta', text: t } });
      ev('content_block_stop', { index });
    } else if (item.thinking !== undefined) {
      const index = item.index ?? next;
      next = index + 1;
      ev('content_block_start', { index, content_block: { type: 'thinking', thinking: '' } });
      for (const t of [].concat(item.thinking)) ev('content_block_delta', { index, delta: { type: 'thinking_delta', thinking: t } });
      if (item.signature !== undefined) ev('content_block_delta', { index, delta: { type: 'signature_delta', signature: item.signature } });
      ev('content_block_stop', { index });
    } else if (item.tool_use !== undefined) {
      const t = item.tool_use;
      const index = t.index ?? next;
      next = index + 1;
      ev('content_block_start', { index, content_block: { type: 'tool_use', id: t.id ?? `toolu_${index}`, name: t.name, input: {} } });
      let parts = t.partial_json;
      if (parts === undefined) {
        const json = JSON.stringify(t.input ?? {});
        const pieces = Math.max(1, t.pieces ?? 1);
        const size = Math.ceil(json.length / pieces);
        parts = [];
        for (let i = 0; i < json.length; i += size) parts.push(json.slice(i, i + size));
      }
      for (const p of parts) ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: p } });
      ev('content_block_stop', { index });
    } else if (item.message_delta !== undefined) {
      const d = item.message_delta;
      ev('message_delta', { delta: { stop_reason: d.stop_reason ?? 'end_turn', stop_sequence: null }, usage: d.usage ?? { output_tokens: 1 } });
    } else if (item.error !== undefined) ev('error', { error: item.error });
    else throw new Error(`unknown anthropic shorthand: ${JSON.stringify(item)}`);
  }
  return out;
}

function responsesEvents(items, entry, request) {
  const id = 'resp_stand_in';
  const out = [];
  const ev = (type, data) => out.push({ event: type, data: { type, ...data } });
  let usage = { input_tokens: 12, output_tokens: 4, total_tokens: 16, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } };
  ev('response.created', { response: { id, object: 'response', status: 'in_progress', output: [] } });
  let index = 0;
  for (const item of items) {
    if (item.text !== undefined) {
      const msg = { type: 'message', id: `msg_${index}`, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: item.text, annotations: [] }] };
      ev('response.output_item.added', { output_index: index, item: { ...msg, status: 'in_progress', content: [] } });
      for (const w of words(item.text)) ev('response.output_text.delta', { output_index: index, item_id: msg.id, content_index: 0, delta: w });
      ev('response.output_item.done', { output_index: index, item: msg });
    } else if (item.function_call !== undefined) {
      const f = item.function_call;
      let name = f.name;
      let namespace = f.namespace;
      if (name === undefined) {
        // A tool inside a namespace (as Codex offers the tools of an MCP server) is called
        // by its own name with the namespace beside it.
        const tools = Array.isArray(request?.tools) ? request.tools : [];
        const named = tools.flatMap((t) => [{ name: t.name }, ...(Array.isArray(t.tools) ? t.tools.map((u) => ({ name: u.name, namespace: t.name })) : [])]).filter((n) => n.name);
        const found = named.find((n) => n.name.endsWith(f.name_suffix));
        name = found?.name ?? f.name_suffix;
        namespace = found?.namespace ?? namespace;
      }
      const call = { type: 'function_call', id: `fc_${index}`, call_id: f.call_id ?? `call_${index}`, name, ...(namespace !== undefined ? { namespace } : {}), arguments: JSON.stringify(f.arguments ?? {}), status: 'completed' };
      ev('response.output_item.added', { output_index: index, item: { ...call, arguments: '' } });
      ev('response.output_item.done', { output_index: index, item: call });
    } else if (item.custom_tool_call !== undefined) {
      const c = item.custom_tool_call;
      const call = { type: 'custom_tool_call', id: `ctc_${index}`, call_id: c.call_id ?? `call_${index}`, name: c.name, input: c.input ?? '', status: 'completed' };
      ev('response.output_item.added', { output_index: index, item: { ...call, input: '' } });
      ev('response.output_item.done', { output_index: index, item: call });
    } else if (item.usage !== undefined) {
      usage = item.usage;
      continue;
    } else throw new Error(`unknown responses shorthand: ${JSON.stringify(item)}`);
    index++;
  }
  ev('response.completed', { response: { id, object: 'response', status: 'completed', output: [], usage } });
  return out;
}

// The repeated piece of an endless answer: `endless_batch` SSE events of one delta.
function endlessPiece(entry) {
  const e = entry.endless;
  const batch = Math.max(1, entry.endless_batch ?? 64);
  let event;
  if (e.comment !== undefined) {
    event = sseEvent({ comment: e.comment });
  } else if (entry.anthropic !== undefined) {
    const index = e.index ?? 0;
    const delta = e.thinking !== undefined ? { type: 'thinking_delta', thinking: e.thinking }
      : e.arguments !== undefined ? { type: 'input_json_delta', partial_json: e.arguments }
        : { type: 'text_delta', text: e.text };
    event = sseEvent({ event: 'content_block_delta', data: { type: 'content_block_delta', index, delta } });
  } else if (e.arguments !== undefined) {
    const call = { index: e.index ?? 0, function: { arguments: e.arguments } };
    event = sseEvent(openaiEvents([{ chunk: { choices: [{ index: 0, delta: { tool_calls: [call] }, finish_reason: null }] } }], { ...entry, done: false })[0]);
  } else {
    const item = e.reasoning !== undefined ? { reasoning: e.reasoning } : { text: e.text };
    event = sseEvent(openaiEvents([item], { ...entry, done: false })[0]);
  }
  const text = e.text ?? e.reasoning ?? e.thinking ?? e.arguments ?? '';
  return { bytes: Buffer.from(event.repeat(batch), 'utf8'), text: Buffer.byteLength(text, 'utf8') * batch };
}

// The block the endless deltas of an anthropic answer go into.
function endlessBlockStart(entry) {
  const e = entry.endless;
  const index = e.index ?? 0;
  const block = e.thinking !== undefined ? { type: 'thinking', thinking: '' }
    : e.arguments !== undefined ? { type: 'tool_use', id: e.id ?? 'toolu_endless', name: e.name ?? 'fs_read', input: {} }
      : { type: 'text', text: '' };
  return { event: 'content_block_start', data: { type: 'content_block_start', index, content_block: block } };
}

// ------------------------------------------------------------------ byte pieces

function rawChunk(c) {
  if (typeof c === 'string') return Buffer.from(c, 'utf8');
  if (c.hex !== undefined) return Buffer.from(c.hex, 'hex');
  if (c.base64 !== undefined) return Buffer.from(c.base64, 'base64');
  throw new Error(`unknown chunk: ${JSON.stringify(c)}`);
}

// Cuts every piece inside its first multi-byte character (or in half when it has none).
function splitUtf8(buf) {
  for (let i = 0; i < buf.length; i++) {
    if (buf[i] >= 0xc0) return [buf.subarray(0, i + 1), buf.subarray(i + 1)];
  }
  const half = Math.max(1, buf.length >> 1);
  return [buf.subarray(0, half), buf.subarray(half)];
}

function applyChunking(pieces, chunking) {
  if (chunking === undefined || chunking === 'events') return pieces;
  const all = Buffer.concat(pieces);
  if (chunking === 'whole') return all.length ? [all] : [];
  let size = 0;
  if (chunking === 'byte') size = 1;
  else if (chunking.bytes !== undefined) size = Math.max(1, chunking.bytes);
  else if (chunking === 'split_utf8') return pieces.flatMap(splitUtf8).filter((b) => b.length);
  else throw new Error(`unknown chunking: ${JSON.stringify(chunking)}`);
  const out = [];
  for (let i = 0; i < all.length; i += size) out.push(all.subarray(i, i + size));
  return out;
}

// ------------------------------------------------------------------ default replies

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.filter((p) => p && p.type === 'text' && typeof p.text === 'string').map((p) => p.text).join('');
}

function lastUserText(json) {
  const messages = Array.isArray(json?.messages) ? json.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i]?.role !== 'user') continue;
    const text = textOf(messages[i].content);
    if (text) return text;
  }
  return '';
}

function echoText(json) {
  const text = lastUserText(json);
  return text ? `Echo: ${text}` : 'Hello from the stand-in model.';
}

// Word-sized pieces, so a default answer streams as several deltas.
function words(text) {
  return text.match(/\S+\s*|\s+/g) ?? [text];
}

function defaultEntry(route, req, json) {
  const anthropic = req.headers['anthropic-version'] !== undefined || req.headers['x-api-key'] !== undefined;
  if (route === 'models') {
    if (anthropic)
      return { body: { data: [{ type: 'model', id: 'stand-in-claude', display_name: 'Stand-in Claude', created_at: '2025-01-01T00:00:00Z' }], has_more: false, first_id: 'stand-in-claude', last_id: 'stand-in-claude' } };
    return { body: { object: 'list', data: [{ id: 'stand-in-model', object: 'model', created: 1700000000, owned_by: 'stand-in' }] } };
  }
  const text = echoText(json);
  const inputTokens = JSON.stringify(json?.messages ?? []).split(/\s+/).length;
  const outputTokens = words(text).length;
  if (route === 'chat') {
    const model = json?.model ?? 'stand-in-model';
    if (json?.stream !== true) {
      return {
        body: {
          id: 'chatcmpl-stand-in', object: 'chat.completion', created: 1700000000, model,
          choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
          usage: { prompt_tokens: inputTokens, completion_tokens: outputTokens, total_tokens: inputTokens + outputTokens },
        },
      };
    }
    const items = [{ role: 'assistant' }, ...words(text).map((w) => ({ text: w })), { finish: 'stop' }];
    if (json?.stream_options?.include_usage)
      items.push({ usage: { prompt_tokens: inputTokens, completion_tokens: outputTokens, total_tokens: inputTokens + outputTokens } });
    return { model, openai: items };
  }
  if (route === 'responses') return { responses: [{ text: 'Hello from the stand-in model.' }] };
  if (route === 'messages') {
    const model = json?.model ?? 'stand-in-claude';
    if (json?.stream !== true) {
      return {
        body: {
          id: 'msg_stand_in', type: 'message', role: 'assistant', model, content: [{ type: 'text', text }],
          stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: inputTokens, output_tokens: outputTokens },
        },
      };
    }
    return {
      model,
      anthropic: [
        { message_start: { usage: { input_tokens: inputTokens, output_tokens: 1 } } },
        { text: words(text) },
        { message_delta: { stop_reason: 'end_turn', usage: { output_tokens: outputTokens } } },
        'message_stop',
      ],
    };
  }
  return { status: 404, body: { error: { type: 'not_found_error', message: `no route for ${req.method} ${req.url}` } } };
}

// ------------------------------------------------------------------ answering

async function answer(req, res, entry, closed, request, record) {
  if (entry.delay_ms) await Promise.race([sleep(entry.delay_ms), closed]);
  if (entry.hold_before !== undefined) await Promise.race([holdOf(entry.hold_before).promise, closed]);
  if (res.destroyed) return;

  const headers = {};
  let pieces;
  if (entry.chunks !== undefined) {
    pieces = entry.chunks.map(rawChunk);
  } else if (entry.sse !== undefined || entry.openai !== undefined || entry.anthropic !== undefined || entry.responses !== undefined) {
    const endless = entry.endless !== undefined;
    const events = entry.sse ??
      (entry.openai !== undefined ? openaiEvents(entry.openai, endless ? { ...entry, done: false } : entry)
        : entry.responses !== undefined ? responsesEvents(entry.responses, entry, request)
          : anthropicEvents(entry.anthropic, entry));
    if (endless && entry.anthropic !== undefined) events.push(endlessBlockStart(entry));
    headers['content-type'] = 'text/event-stream';
    headers['cache-control'] = 'no-cache';
    pieces = events.map((e) => {
      let text = sseEvent(e);
      if (entry.crlf) text = text.replace(/\r?\n/g, '\r\n');
      return Buffer.from(text, 'utf8');
    });
  } else if (entry.body !== undefined) {
    const isText = typeof entry.body === 'string';
    if (!isText) headers['content-type'] = 'application/json';
    pieces = [Buffer.from(isText ? entry.body : JSON.stringify(entry.body), 'utf8')];
  } else {
    pieces = [];
  }
  pieces = applyChunking(pieces, entry.chunking);
  Object.assign(headers, Object.fromEntries(Object.entries(entry.headers ?? {}).map(([k, v]) => [k.toLowerCase(), v])));
  const streaming = entry.chunks !== undefined || headers['content-type'] === 'text/event-stream' || entry.chunking !== undefined;
  if (!streaming && headers['content-length'] === undefined)
    headers['content-length'] = String(pieces.reduce((n, p) => n + p.length, 0));

  res.writeHead(entry.status ?? 200, headers);
  res.flushHeaders();

  for (let i = 0; i <= pieces.length; i++) {
    const stop = entry.holds?.[i];
    if (stop !== undefined) await Promise.race([holdOf(stop).promise, closed]);
    if (entry.stall_after === i) {
      if (entry.hold !== undefined) await Promise.race([holdOf(entry.hold).promise, closed]);
      else if (entry.stall_ms === undefined) return; // held open until the client leaves
      else await Promise.race([sleep(entry.stall_ms), closed]);
    }
    if (entry.disconnect_after === i) {
      // What was written still goes out; then the connection closes mid-body.
      res.socket?.end();
      return;
    }
    if (i === pieces.length || res.destroyed) break;
    record.sent += pieces[i].length;
    if (!res.write(pieces[i])) await Promise.race([new Promise((r) => res.once('drain', r)), closed]);
    if (entry.chunk_delay_ms) await Promise.race([sleep(entry.chunk_delay_ms), closed]);
  }
  if (entry.endless !== undefined) {
    const piece = endlessPiece(entry);
    const limit = entry.endless_bytes ?? Infinity;
    // What brings no text (comments, empty deltas) counts its bytes against the limit.
    const step = piece.text || piece.bytes.length;
    for (let text = 0; text < limit && !res.destroyed; text += step) {
      record.sent += piece.bytes.length;
      if (!res.write(piece.bytes)) await Promise.race([new Promise((r) => res.once('drain', r)), closed]);
      if (entry.endless_delay_ms) await Promise.race([sleep(entry.endless_delay_ms), closed]);
    }
  }
  if (entry.end !== false && !res.destroyed) res.end();
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

async function handle(req, res) {
  try {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const body = await readBody(req);

    if (path === '/__script' && req.method === 'POST') {
      const parsed = JSON.parse(body);
      const entries = Array.isArray(parsed) ? parsed : [parsed];
      queue.push(...entries);
      return sendJson(res, 200, { queued: queue.length });
    }
    if (path === '/__requests' && req.method === 'GET') return sendJson(res, 200, requests);
    if (path === '/__release' && req.method === 'POST') {
      holdOf(JSON.parse(body).name).resolve();
      return sendJson(res, 200, { ok: true });
    }
    if (path === '/__reset' && req.method === 'POST') {
      queue.length = 0;
      requests.length = 0;
      return sendJson(res, 200, { ok: true });
    }

    let json = null;
    try {
      json = body ? JSON.parse(body) : null;
    } catch {
      json = null;
    }
    const route = routeOf(req.method, path);
    const scripted = takeScript(route, path);
    const record = {
      method: req.method, path, query: url.search, headers: req.headers, body, json, route,
      scripted: scripted !== null, aborted: false, sent: 0,
    };
    requests.push(record);

    const closed = new Promise((resolve) => {
      res.on('close', () => {
        if (!res.writableFinished) record.aborted = true;
        resolve();
      });
    });
    await answer(req, res, scripted ?? defaultEntry(route, req, json), closed, json, record);
  } catch (e) {
    process.stderr.write(`model server: ${e.stack ?? e}\n`);
    if (!res.headersSent) sendJson(res, 500, { error: { type: 'stand_in_error', message: String(e.message ?? e) } });
    else res.destroy();
  }
}

const tlsCert = arg('--tls-cert');
const server = tlsCert
  ? https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(arg('--tls-key')) }, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 1000;
server.listen(Number(arg('--port') ?? 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
