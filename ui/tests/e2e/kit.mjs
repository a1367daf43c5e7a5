// Shared pieces of the browser journeys: the stand-in model server, a vexa started on a
// private home, headless Chromium, screenshots under the build directory, direct command
// calls for setting up, and small waiting and checking helpers.
import { spawn } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { openBrowser } from "./browser.mjs";
import { launchVexa } from "./launch_vexa.mjs";
import { outages } from "./outages.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Where screenshots and measurements go: VEXA_E2E_ARTIFACTS, else `e2e/` beside the binary. */
export function artifactsDir(journey) {
  const root = process.env.VEXA_E2E_ARTIFACTS ?? join(dirname(resolve(process.env.VEXA_E2E_BIN ?? "build/vexa")), "e2e");
  const dir = join(root, journey);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** The scripted stand-in model service on 127.0.0.1 (tests/support/model_server/server.mjs). */
export async function startModelServer() {
  const child = spawn(process.execPath, [join(repo, "tests/support/model_server/server.mjs")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolvePort, reject) => {
    child.once("exit", (code) => reject(new Error(`model server exited (${code})`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolvePort(JSON.parse(line).port));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`model server ${path}: HTTP ${response.status}`);
    return response.json();
  };
  return {
    port,
    baseUrl: `${base}/v1`,
    script: (entries) => control("POST", "/__script", entries),
    release: (name) => control("POST", "/__release", { name }),
    requests: () => control("GET", "/__requests"),
    reset: () => control("POST", "/__reset", {}),
    stop() {
      child.kill("SIGTERM");
    },
  };
}

/** Calls a native command over the bridge with the launch token (setup and checks only). */
export function bridgeClient(url) {
  const parsed = new URL(url);
  const token = parsed.searchParams.get("token");
  return async function call(name, args = {}) {
    const response = await fetch(`${parsed.origin}/ipc/${name}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    }).catch((e) => {
      // "fetch failed" alone does not say whether vexa was gone or the connection was cut.
      const cause = e?.cause ? ` (${e.cause.code ?? ""} ${e.cause.message ?? e.cause})` : "";
      throw new Error(`${name}: ${e?.message ?? e}${cause}`);
    });
    const text = await response.text();
    const value = text ? JSON.parse(text) : null;
    if (response.status !== 200) throw new Error(`${name}: ${value?.error ?? response.status}`);
    return value;
  };
}

/** Runs a helper program of the build directory (tests/support/<name>_main.cpp). */
export function runHelper(name, args) {
  const binary = join(dirname(resolve(process.env.VEXA_E2E_BIN)), name);
  return new Promise((resolveRun, reject) => {
    const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolveRun(out) : reject(new Error(`${name} exited with ${code}`))));
  });
}

/**
 * One journey: the model server, vexa and a browser, torn down at the end whatever happens.
 * `body` gets {page, vexa, model, call, shot, step, relaunch, dir}; the process exit code tells
 * the result. `launch({model, home})` starts vexa in its own way (default: the built binary).
 */
export async function journey(name, body, { viewport, launch = ({ home }) => launchVexa(undefined, { home }) } = {}) {
  if (!process.env.VEXA_E2E_BIN) {
    console.log(`${name}: skipped (VEXA_E2E_BIN is not set)`);
    return;
  }
  const dir = artifactsDir(name);
  const errors = [];
  const pending = new Set();
  // A vexa the journey stops opens an outage, the next one started closes it. Each vexa
  // is either stopped by the journey or still running, unless it ended on its own.
  const down = outages();
  const fine = [];
  const tracked = (handle) => {
    down.started();
    let stopped = false;
    const stop = handle.stop.bind(handle);
    handle.stop = (options) => {
      stopped = true;
      down.stopping(new URL(handle.url).host);
      return stop(options);
    };
    fine.push(() => stopped || typeof handle.ended !== "function" || handle.ended() === null);
    return handle;
  };
  let model;
  let vexa;
  let browser;
  let shots = 0;
  const started = Date.now();
  try {
    model = await startModelServer();
    vexa = tracked(await launch({ model, home: undefined }));
    browser = await openBrowser(viewport);
    const { page } = browser;
    page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
    // Failed commands are reported below by name; the browser's own line says no more. While
    // vexa restarts, the page's event socket retries and the browser logs each refused try;
    // a request in flight as the journey took vexa down fails (its outages, below).
    const expected = [/^Failed to load resource: the server responded with a status of 400/, /^WebSocket connection to '[^']*\/ipc\/events(\?[^']*)?' failed/];
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      const text = m.text();
      if (expected.some((e) => e.test(text)) || down.explains({ text, url: m.location().url, at: m.timestamp(), alive: fine.every((f) => f()) })) return;
      errors.push(`console: ${text}`);
    });
    page.on("response", async (r) => {
      if (!r.url().includes("/ipc/") || r.status() === 200 || /\/ipc\/events(\?|$)/.test(r.url())) return;
      const command = decodeURIComponent(r.url().split("/ipc/")[1]);
      const text = await r.text().catch(() => null);
      if (text === null) return; // the page navigated away before the answer was read
      // Commands whose native bodies are not built yet answer so; the page copes with that.
      if (/is not available yet/.test(text)) pending.add(command);
      else errors.push(`command ${command} answered ${r.status()}: ${text}`);
    });
    const ctx = {
      page,
      model,
      dir,
      get vexa() {
        return vexa;
      },
      get call() {
        return bridgeClient(vexa.url);
      },
      async shot(label) {
        shots += 1;
        const file = join(dir, `${String(shots).padStart(2, "0")}-${label}.png`);
        await page.screenshot({ path: file });
        return file;
      },
      /** Whether the page met a command whose native body is not built yet. */
      isPending(command) {
        return pending.has(command);
      },
      step(text) {
        console.log(`${name}: ${text}`);
      },
      /** Stops vexa (unless it was stopped) and starts it again on the same home, so on the same port. */
      async relaunch({ home = vexa.home, stopped = false, launch: again = launch } = {}) {
        if (!stopped) await vexa.stop({ keepHome: true });
        vexa = tracked(await again({ model, home }));
        return vexa;
      },
      /** Console errors so far that match none of the given patterns; clears the list. */
      takeErrors(...allowed) {
        const left = errors.filter((e) => !allowed.some((a) => a.test(e)));
        errors.length = 0;
        return left;
      },
    };
    await body(ctx);
    const left = ctx.takeErrors(...(body.allowedErrors ?? []));
    if (left.length) throw new Error(`the page reported errors:\n  ${left.join("\n  ")}`);
    if (pending.size) console.log(`${name}: commands not built yet: ${[...pending].sort().join(", ")}`);
    console.log(`${name}: passed in ${((Date.now() - started) / 1000).toFixed(1)} s (screenshots in ${dir})`);
  } catch (error) {
    process.exitCode = 1;
    console.error(`${name}: FAILED: ${error?.stack ?? error}`);
    if (browser) {
      try {
        await browser.page.screenshot({ path: join(dir, "failure.png") });
      } catch {
        // the page may be gone
      }
    }
    if (errors.length) console.error(`${name}: page errors:\n  ${errors.join("\n  ")}`);
  } finally {
    await browser?.close().catch(() => {});
    await vexa?.stop().catch(() => {});
    model?.stop();
  }
}

/** Throws with the message unless the condition holds. */
export function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** Polls `probe` until it returns a truthy value; throws with the message after the timeout. */
export async function until(probe, message, { timeoutMs = 15000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(intervalMs);
  }
  throw new Error(`${message} (waited ${timeoutMs} ms; last: ${JSON.stringify(last)})`);
}

/** Creates a provider connection at the stand-in directly (for journeys that start later). */
export async function connectStandIn(call, model, name = "Stand-in") {
  return call("provider_connection_create", {
    request: {
      name,
      protocolId: "openai",
      providerId: "custom-openai",
      apiKey: "sk-stand-in-0123456789",
      authMode: "developer_api_key",
      baseUrl: model.baseUrl,
      modelId: "stand-in-model",
      accountLabel: null,
    },
  });
}

/**
 * Workspaces with long histories: one workspace per count, its session filled by the
 * seed_session helper while vexa is stopped; vexa is started again on the same home.
 * Gives [{workspaceId, sessionId, first, last}] in the order of the counts.
 */
export async function seedHistories(ctx, counts) {
  const seeded = [];
  for (const count of counts) {
    const workspaceId = await ctx.call("workspace_create", { title: null });
    const { session } = await ctx.call("workspace_get_or_create_session", { workspaceId });
    const { rootPath } = await ctx.call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
    seeded.push({ workspaceId, sessionId: session.id, rootPath, count });
  }
  const home = ctx.vexa.home;
  await ctx.vexa.stop({ keepHome: true });
  for (const s of seeded) Object.assign(s, JSON.parse(await runHelper("seed_session", [s.rootPath, s.sessionId, String(s.count)])));
  await ctx.relaunch({ home, stopped: true });
  return seeded;
}

/** The transcript's scroll state and its mounted rows, each with its "#n" label and top. */
export async function transcriptState(page) {
  return page.evaluate(() => {
    const el = document.querySelector(".transcript");
    if (!el) return null;
    const box = el.getBoundingClientRect();
    const rows = [...el.querySelectorAll(".mvl-item")].map((row) => {
      const r = row.getBoundingClientRect();
      const label = /#(\d+)/.exec(row.textContent ?? "")?.[1];
      return { label: label ? Number(label) : null, top: r.top - box.top, bottom: r.bottom - box.top };
    });
    return {
      scrollTop: el.scrollTop,
      clientHeight: el.clientHeight,
      scrollHeight: el.scrollHeight,
      fromBottom: el.scrollHeight - el.scrollTop - el.clientHeight,
      mounted: rows.length,
      rows,
      firstVisible: rows.find((r) => r.bottom > 0 && r.label !== null) ?? null,
    };
  });
}
