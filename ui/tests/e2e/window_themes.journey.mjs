// The real window (WebKitGTK under Xvfb) showing a conversation with code and a table,
// once in the light and once in the dark theme, each saved as a screenshot. The theme
// follows the system's colour scheme, which GTK_THEME sets for the window.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, readFileSync, statSync } from "node:fs";
import { delimiter, dirname, join, resolve } from "node:path";
import { check, connectStandIn, journey, sleep, until } from "./kit.mjs";

const REPLY = [
  "The release checklist:\n\n",
  "| Step | Owner | Status |\n|---|---|---|\n| Build | CI | done |\n| Sign | Release team | waiting |\n\n",
  "```python\ndef ship(version):\n    for artifact in build(version):\n        sign(artifact)\n    return publish(version)\n```\n\n",
  "Everything else is on track.",
];
const THEMES = [
  { name: "light", gtkTheme: "Adwaita", background: [0xfd, 0xfc, 0xfb], code: [0xf6, 0xf8, 0xfa] },
  { name: "dark", gtkTheme: "Adwaita:dark", background: [0x0a, 0x0e, 0x14], code: [0x0d, 0x11, 0x17] },
];

const onPath = (program) => (process.env.PATH ?? "").split(delimiter).some((dir) => dir && existsSync(join(dir, program)));

/** An X server of our own, on the display number it picks. */
async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolveDisplay, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return { display, stop: () => child.kill("SIGTERM") };
}

/** Runs the windowed vexa until it has saved its snapshot, then ends it. */
async function windowSnapshot(home, display, gtkTheme, file) {
  const child = spawn(resolve(process.env.VEXA_E2E_BIN), [], {
    env: {
      ...process.env,
      HOME: home,
      VEXA_HOME: join(home, ".vexa"),
      XDG_DATA_HOME: join(home, "xdg"),
      XDG_CACHE_HOME: join(home, "cache"),
      DISPLAY: display,
      WAYLAND_DISPLAY: "",
      GTK_THEME: gtkTheme,
      NO_AT_BRIDGE: "1",
      VEXA_SNAPSHOT_ON_LOAD: file,
      // git reaches only local repositories: the bundled skill sync stays on the machine.
      GIT_ALLOW_PROTOCOL: "file",
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const ended = new Promise((r) => child.once("exit", r));
  try {
    await until(() => /Saved window snapshot/.test(log) || child.exitCode !== null, "the window to save its snapshot", { timeoutMs: 90000 });
    check(/Saved window snapshot/.test(log), `the window ended without a snapshot:\n${log}`);
  } finally {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await Promise.race([ended, sleep(10000)]);
  }
}

/** Reads pixels of a PNG in the browser: the colour at a point and how many match a colour. */
async function pixels(page, file, probes) {
  const data = readFileSync(file).toString("base64");
  return page.evaluate(
    async ({ data, probes }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const { data: rgba } = context.getImageData(0, 0, image.width, image.height);
      const at = ([x, y]) => [...rgba.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 3)];
      let matching = 0;
      for (let i = 0; i < rgba.length; i += 4) {
        if (probes.count.every((c, k) => Math.abs(rgba[i + k] - c) <= 2)) matching += 1;
      }
      return { width: image.width, height: image.height, background: at(probes.point), matching };
    },
    { data, probes },
  );
}

async function body(ctx) {
  const { page, model, step } = ctx;
  const windowModule = join(dirname(resolve(process.env.VEXA_E2E_BIN)), "libvexa_window.so");
  if (!onPath("Xvfb") || !existsSync(windowModule)) {
    step("skipped: needs Xvfb and the window module");
    return;
  }

  step("a conversation with code and a table, through the headless vexa");
  const connection = await connectStandIn(ctx.call, model);
  const [workspace] = await ctx.call("workspace_list");
  const { session } = await ctx.call("workspace_get_or_create_session", { workspaceId: workspace.id });
  await model.script({ route: "chat", openai: [{ role: "assistant" }, ...REPLY.map((text) => ({ text })), { finish: "stop" }] });
  await ctx.call("assistant_send_message", { sessionId: session.id, message: "Where is the release at?", connectionId: connection.id, images: [] });
  await until(async () => (await ctx.call("assistant_list_runs", { sessionId: session.id })).some((r) => r.status === "completed"), "the reply");
  const home = ctx.vexa.home;
  await ctx.vexa.stop({ keepHome: true });
  // The browser only decodes the window's pictures from here on.
  await page.goto("about:blank");

  const x = await startXvfb();
  try {
    for (const theme of THEMES) {
      step(`the window in the ${theme.name} theme`);
      const file = join(home, `window-${theme.name}.png`);
      const kept = join(ctx.dir, `window-${theme.name}.png`);
      // The window saves what it shows a fixed while after the page has loaded; on a busy
      // machine the conversation may not be drawn yet, so the window is opened again.
      let seen;
      for (let attempt = 1; attempt <= 3; attempt++) {
        await windowSnapshot(home, x.display, theme.gtkTheme, file);
        copyFileSync(file, kept);
        check(statSync(kept).size > 1000, `the ${theme.name} snapshot is empty`);
        // The code block is drawn in the theme's own code colour; the far right of the chat
        // column is the page's own background.
        seen = await pixels(page, kept, { point: [1270, 400], count: theme.code });
        if (seen.matching > 2000) break;
        step(`attempt ${attempt}: the conversation was not drawn yet`);
      }
      check(seen.width === 1280 && seen.height === 800, `the window is ${seen.width} × ${seen.height}`);
      const off = seen.background.some((c, k) => Math.abs(c - theme.background[k]) > 3);
      check(!off, `the ${theme.name} window's background is rgb(${seen.background}), not rgb(${theme.background})`);
      check(seen.matching > 2000, `the ${theme.name} window shows no code block (${seen.matching} pixels of its colour)`);
      step(`saved ${kept}`);
    }
  } finally {
    x.stop();
  }
  await ctx.relaunch({ home, stopped: true });
}

await journey("window_themes", body);
