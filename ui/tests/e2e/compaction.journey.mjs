// `/compact` shows that it runs, with a Stop, and when it ends, after a reload too; a
// message sent meanwhile shows at once as queued and is answered once the compaction ends.
import { axeAuditor } from "./axe.mjs";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const body = async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");
  const notice = page.locator(".compaction-notice");
  const answer = (text) => page.locator(".transcript .msg-assistant", { hasText: text });
  const userRow = (text) => page.locator(".transcript .msg-user", { hasText: text });
  const send = async (text) => {
    await input.fill(text);
    await input.press("Enter");
  };

  step("a short conversation to compact");
  for (const text of ["First question", "Second question"]) {
    await send(text);
    await answer(`Echo: ${text}`).waitFor();
  }

  step("/compact shows the compaction under way, with its Stop");
  await model.script({ route: "chat", hold_before: "summary", openai: [{ text: "The talk so far." }, { finish: "stop" }] });
  await send("/compact");
  await notice.getByText("Compacting the conversation…").waitFor();
  await notice.getByRole("button", { name: "Stop" }).waitFor();
  await until(async () => (await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the composer to say Enter queues");
  await shot("compacting");

  step("a message sent meanwhile shows at once, queued");
  await send("Sent while compacting");
  await userRow("Sent while compacting").locator(".chip-queued").waitFor({ timeout: 5000 });
  check((await input.inputValue()) === "", "the composer kept the sent message");
  await shot("queued-during-compaction");

  step("after a reload the compaction still shows as under way");
  await page.reload();
  await notice.getByText("Compacting the conversation…").waitFor();
  await userRow("Sent while compacting").locator(".chip-queued").waitFor();
  await shot("compacting-after-reload");
  const { inBothThemes, verdict } = axeAuditor(ctx);
  await inBothThemes("compacting", () => notice.getByText("Compacting the conversation…").waitFor(), ".composer");

  step("its end shows, and the waiting message is answered from the summary");
  await model.release("summary");
  await notice.getByText("The conversation was compacted.").waitFor();
  await answer("Echo: Sent while compacting").waitFor();
  check((await userRow("Sent while compacting").locator(".chip-queued").count()) === 0, "the answered message still shows as queued");
  const requests = (await model.requests()).filter((r) => r.route === "chat");
  check(requests.at(-1).body.includes("The talk so far."), "the waiting message's request does not carry the summary");
  await shot("ended-after-reload");
  await notice.getByRole("button", { name: "Dismiss" }).click();
  await notice.getByText("The conversation was compacted.").waitFor({ state: "detached" });

  step("Stop ends a compaction at once; nothing is stored");
  await model.script({ route: "chat", hold_before: "never", openai: [{ text: "Never sent." }, { finish: "stop" }] });
  await send("/compact");
  await notice.getByText("Compacting the conversation…").waitFor();
  await notice.getByRole("button", { name: "Stop" }).click();
  await page.locator(".composer-output").getByText("The compaction was stopped; nothing was stored.").waitFor();
  await notice.getByText("Compacting the conversation…").waitFor({ state: "detached" });
  await until(async () => !(await input.getAttribute("placeholder"))?.startsWith("Agent is working"), "the composer to be idle again");
  await until(async () => (await model.requests()).some((r) => r.route === "chat" && r.aborted), "the summary request to be dropped");
  await shot("stopped");
  verdict();
};
body.allowedErrors = [/command assistant_compact_session answered 400: .*The compaction was stopped/];

await journey("compaction", body);
