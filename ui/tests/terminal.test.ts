import { describe, expect, it } from "vitest";
import {
  classifyRenderer,
  decodeBase64Bytes,
  detectRendererClass,
  exitLine,
  OrderedWriter,
  PanelSession,
} from "../src/composer/terminalLogic";

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe("terminal output", () => {
  it.each([
    ["", []],
    ["aGkK", [104, 105, 10]],
    [b64([0xe2, 0x82]), [0xe2, 0x82]], // half of "€": bytes, not text
    [b64([0, 255, 128]), [0, 255, 128]],
  ])("%j decodes to its bytes", (text, bytes) => {
    expect([...decodeBase64Bytes(text)]).toEqual(bytes);
  });

  it.each([
    [3, "\r\n\x1b[33m[process exited (code 3)]\x1b[0m\r\n"],
    [0, "\r\n\x1b[33m[process exited (code 0)]\x1b[0m\r\n"],
    [null, "\r\n\x1b[33m[process exited]\x1b[0m\r\n"],
  ])("exit line for %j", (code, line) => expect(exitLine(code)).toBe(line));
});

describe("OrderedWriter", () => {
  it("keeps typed input in order, one call at a time, and goes on after a failure", async () => {
    const sent: string[] = [];
    const answers: Array<(ok: boolean) => void> = [];
    const writer = new OrderedWriter(
      (data) =>
        new Promise((resolve, reject) => {
          sent.push(data);
          answers.push((ok) => (ok ? resolve(null) : reject(new Error("gone"))));
        }),
    );
    writer.write("l");
    writer.write("s");
    writer.write(" -la");
    expect(sent).toEqual(["l"]);
    answers[0](false);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["l", "s -la"]);
    writer.write("\r");
    answers[1](true);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["l", "s -la", "\r"]);
  });
});

function panel(commands: Array<string | null>) {
  const printed: string[] = [];
  const input: string[] = [];
  const scheduled: Array<{ fn: () => void; ms: number }> = [];
  let exits = 0;
  const session = new PanelSession({
    print: (data) => printed.push(typeof data === "string" ? data : new TextDecoder().decode(data)),
    input: (data) => input.push(data),
    consumeInitialCommand: () => commands.shift() ?? null,
    onShellExit: () => (exits += 1),
    schedule: (fn, ms) => scheduled.push({ fn, ms }),
  });
  return { session, printed, input, scheduled, exits: () => exits };
}

const output = (text: string) => ({ type: "output" as const, dataB64: btoa(text) });

describe("PanelSession", () => {
  it("holds a command handed over before the shell printed anything until its first output", () => {
    const p = panel(["ls -la"]);
    expect(p.session.opened("s1")).toBe(true);
    expect(p.input).toEqual([]);
    p.session.onMessage(output("$ "));
    p.session.onMessage(output("more"));
    expect(p.input).toEqual(["ls -la\r"]);
    expect(p.printed).toEqual(["$ ", "more"]);
  });

  it("sends a command handed over later at once, each command once", () => {
    const p = panel([null, "make", null]);
    p.session.opened("s1");
    p.session.onMessage(output("$ "));
    p.session.takeInitialCommand();
    p.session.takeInitialCommand();
    expect(p.input).toEqual(["make\r"]);
  });

  it("a panel gone before the open answered shows nothing and asks to close", () => {
    const p = panel(["ls"]);
    p.session.disposed = true;
    expect(p.session.opened("s1")).toBe(false);
    p.session.onMessage(output("late"));
    p.session.openFailed("nope");
    expect(p.printed).toEqual([]);
    expect(p.input).toEqual([]);
  });

  it("reports the exit 600 ms later, unless the panel went meanwhile", () => {
    const p = panel([]);
    p.session.opened("s1");
    p.session.onMessage({ type: "exit", code: null });
    expect(p.printed).toEqual([exitLine(null)]);
    expect(p.exits()).toBe(0);
    expect(p.scheduled.map((s) => s.ms)).toEqual([600]);
    p.scheduled[0].fn();
    expect(p.exits()).toBe(1);

    const q = panel([]);
    q.session.opened("s2");
    q.session.onMessage({ type: "exit", code: 2 });
    q.session.disposed = true;
    q.scheduled[0].fn();
    expect(q.exits()).toBe(0);
  });

  it("a failed open prints the error in red", () => {
    const p = panel([]);
    p.session.openFailed("Failed to open pty: No space");
    expect(p.printed).toEqual(["\r\n\x1b[31m[failed to open terminal: Failed to open pty: No space]\x1b[0m\r\n"]);
  });
});

describe("renderer choice", () => {
  it.each([
    ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", "software"],
    ["llvmpipe (LLVM 15.0.6, 256 bits)", "software"],
    ["ANGLE (Software Adapter)", "software"],
    ["Apple GPU", "generic"],
    ["NVIDIA GeForce RTX 3060/PCIe/SSE2", "hardware"],
    ["", "unknown"],
    [undefined, "unknown"],
  ])("%j is %s", (renderer, kind) => expect(classifyRenderer(renderer)).toBe(kind));

  const gl = (renderer: unknown, lost: string[]) => ({
    RENDERER: 1,
    getExtension: (name: string) =>
      name === "WEBGL_debug_renderer_info"
        ? { UNMASKED_RENDERER_WEBGL: 2 }
        : name === "WEBGL_lose_context"
          ? { loseContext: () => lost.push("lost") }
          : null,
    getParameter: (p: number) => (p === 2 ? renderer : "masked"),
  });

  it("reads the unmasked renderer and releases the context", () => {
    const lost: string[] = [];
    expect(detectRendererClass(() => ({ getContext: () => gl("llvmpipe", lost) }))).toBe("software");
    expect(detectRendererClass(() => ({ getContext: () => gl("", lost) }))).toBe("unknown");
    expect(lost).toEqual(["lost", "lost"]);
  });

  it("no WebGL2 is unavailable", () => {
    expect(detectRendererClass(() => ({ getContext: () => null }))).toBe("unavailable");
    expect(
      detectRendererClass(() => ({
        getContext: () => {
          throw new Error("blocked");
        },
      })),
    ).toBe("unavailable");
  });
});
