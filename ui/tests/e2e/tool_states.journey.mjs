// What a tool row and a stopped reply say: a call whose decision waits for the user says it
// waits (not "running…"), a denied or stopped call reads as such (not as an error), a reply
// stopped mid-way is marked where it was cut, and one stopped before its first word still
// shows as a stopped reply. The marks come back after a reload. Each state at 1280×800 and
// 800×600.
import { check, connectStandIn, journey, until } from "./kit.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }] });

/** The header text of the tool row of a command, and whether it shows in the error style. */
async function toolRow(page, command) {
  const exact = new RegExp(`^${command.replace(/[|.*+?^${}()[\]\\]/g, "\\$&")}$`);
  const row = page.locator(".tool-row", { has: page.locator(".tool-row-arg", { hasText: exact }) }).last();
  await row.waitFor();
  return {
    row,
    state: async () =>
      row.evaluate((el) => ({
        className: el.className,
        icon: el.querySelector(".tool-row-icon")?.textContent,
        summary: el.querySelector(".tool-row-summary")?.textContent ?? null,
        errorTone: !!el.querySelector(".tone-error"),
      })),
  };
}

await journey("tool_states", async (ctx) => {
  const { page, model, step, shot } = ctx;
  const shots = async (label) => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.locator(".transcript").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await shot(`${label}-${size.width}`);
    }
    await page.setViewportSize(SIZES[0]);
  };
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const send = async (text) => {
    await input.fill(text);
    await page.keyboard.press("Enter");
  };
  const stop = page.getByRole("button", { name: "Stop current run" });
  const idle = () => until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the agent to be idle");

  step("a command waiting for its decision says so");
  await model.script([toolTurn("shout", "bash_exec", { command: "echo hi | tr a-z A-Z" }), textTurn("I will not shout then.")]);
  await send("Shout hi");
  const card = page.getByRole("article", { name: "Permission requested" });
  await card.waitFor();
  const shout = await toolRow(page, "echo hi | tr a-z A-Z");
  await until(async () => (await shout.state()).summary === "waiting for you", "the row to say it waits for you");
  let s = await shout.state();
  check(s.className.includes("tool-row-waiting") && s.icon === "⏸", `the waiting row: ${JSON.stringify(s)}`);
  await shout.row.getByRole("button").first().click();
  await shout.row.getByText("Waiting for your decision…").waitFor();
  await shots("waiting");

  step("denied: the row says denied, not an error");
  await card.getByRole("button", { name: "Deny entire command" }).click();
  await page.locator(".transcript .msg-assistant", { hasText: "I will not shout then." }).waitFor();
  s = await shout.state();
  check(s.summary === "denied" && !s.errorTone && s.icon === "⊘" && s.className.includes("tool-row-denied"), `the denied row: ${JSON.stringify(s)}`);
  await shots("denied");
  await idle();

  step("stopped while it waits: the row says stopped, and the reply is marked");
  await model.script([toolTurn("twice", "bash_exec", { command: "echo hi | tr a-z A-Z | rev" })]);
  await send("Shout it backwards");
  await card.waitFor();
  const twice = await toolRow(page, "echo hi | tr a-z A-Z | rev");
  await until(async () => (await twice.state()).summary === "waiting for you", "the second row to wait for you");
  await stop.click();
  await card.waitFor({ state: "detached" });
  await until(async () => (await twice.state()).summary === "stopped", "the row to say stopped");
  s = await twice.state();
  check(!s.errorTone && s.icon === "■", `the stopped row: ${JSON.stringify(s)}`);
  await twice.row.locator("xpath=ancestor::article[1]").locator(".msg-stopped", { hasText: /^■ Stopped$/ }).waitFor();
  await idle();
  await shots("stopped-call");

  step("a reply stopped mid-way is marked where it was cut");
  await model.script({
    route: "chat",
    openai: [{ role: "assistant" }, { text: "Here is the first half" }, { text: " and the rest" }, { finish: "stop" }],
    stall_after: 2,
    hold: "cut",
  });
  await send("Write a long answer");
  await page.getByText("Here is the first half").waitFor();
  await stop.click();
  const cut = page.locator(".transcript .msg-assistant", { hasText: "Here is the first half" });
  await cut.locator(".msg-stopped", { hasText: /^■ Stopped$/ }).waitFor();
  check((await page.getByText("and the rest").count()) === 0, "the part after the stop arrived");
  await idle();
  await shots("stopped-mid-way");

  step("a reply stopped before its first word still shows, stopped");
  await model.script({ route: "chat", hold_before: "never", openai: [{ text: "Too late" }] });
  await send("Answer slowly");
  await page.locator(".running-indicator").waitFor();
  await until(() => stop.isVisible(), "Stop to show");
  await stop.click();
  const unanswered = page.locator(".transcript .msg-stopped-reply");
  await unanswered.getByText("Stopped before replying").waitFor();
  check((await unanswered.locator(".msg-author").innerText()) === "Vexa", "the stopped reply has no header");
  await idle();
  await shots("stopped-before-replying");

  step("after a reload the marks are still there");
  await page.reload();
  await page.locator(".transcript .msg-stopped-reply").getByText("Stopped before replying").waitFor();
  await page.locator(".transcript .msg-assistant", { hasText: "Here is the first half" }).locator(".msg-stopped").waitFor();
  check((await (await toolRow(page, "echo hi | tr a-z A-Z | rev")).state()).summary === "stopped", "the stopped row after reload");
  check((await (await toolRow(page, "echo hi | tr a-z A-Z")).state()).summary === "denied", "the denied row after reload");
  await shots("after-reload");
  await model.release("cut");
  await model.release("never");
});
