// The agent asks and the user decides on the workspace page: a two-part shell command
// decided part by part, a path grant narrowed to a subpath, and a multi-select question
// answered with "Other", sent once by Enter on the focused button.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

const toolTurn = (id, name, args) => ({
  route: "chat",
  openai: [{ tool_call: { index: 0, id, name, arguments: args } }, { finish: "tool_calls" }],
});
const textTurn = (text) => ({ route: "chat", openai: [{ text }] });

/** What the model received as a call's result (its payload), from the latest chat request that has it. */
async function toolResult(model, callId) {
  const requests = (await model.requests()).filter((r) => r.route === "chat");
  for (const r of requests.reverse()) {
    const m = r.json?.messages?.find((x) => x.role === "tool" && x.tool_call_id === callId);
    if (!m) continue;
    const content = typeof m.content === "string" ? JSON.parse(m.content) : m.content;
    return content?.payload ?? content;
  }
  return null;
}

const outside = mkdtempSync(join(tmpdir(), "vexa-outside-"));
mkdirSync(join(outside, "project", "src"), { recursive: true });
writeFileSync(join(outside, "project", "src", "main.c"), "int main(void) { return 42; }\n");

try {
  await journey("decisions", async (ctx) => {
    const { page, model, step, shot } = ctx;
    await connectStandIn(ctx.call, model);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.getByText("Start a conversation").waitFor();
    const input = page.locator(".composer-input");

    step("a two-part command: one decision per part, submitted with the last");
    await model.script([toolTurn("pipe", "bash_exec", { command: "echo hi | tr a-z A-Z" }), textTurn("Shouted it.")]);
    await input.fill("Shout hi");
    await page.keyboard.press("Enter");
    const card = page.getByRole("article", { name: "Permission requested" });
    await card.waitFor();
    await card.getByText("2 parts need a decision (submits as soon as every part is decided):").waitFor();
    check((await card.locator(".decision-segment").count()) === 2, "the card shows both parts");
    await shot("permission-card");
    const decisions = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc/submit_permission_decision")) decisions.push(JSON.parse(r.postData()));
    });
    await card.getByRole("group", { name: "Decision for part 1" }).getByRole("button", { name: "Allow once" }).click();
    await page.waitForTimeout(300);
    check(decisions.length === 0, "a decision went out before every part had one");
    check(await card.isVisible(), "the card left before the second part was decided");
    await card.getByRole("group", { name: "Decision for part 2" }).getByRole("button", { name: "Allow once" }).click();
    await card.waitFor({ state: "detached" });
    await page.getByText("Shouted it.").waitFor();
    check(decisions.length === 1, `${decisions.length} decisions were sent`);
    check(
      JSON.stringify(decisions[0].decisions) === JSON.stringify([{ kind: "allowOnce" }, { kind: "allowOnce" }]),
      `the decisions sent: ${JSON.stringify(decisions[0])}`,
    );
    const shouted = await toolResult(model, "pipe");
    check(shouted?.stdout === "HI\n" || /sandbox \(bubblewrap\) is unavailable/.test(shouted?.error ?? ""),
      `the command's result: ${JSON.stringify(shouted)}`);

    step("a path grant, narrowed to a subpath");
    const project = join(outside, "project");
    await model.script([
      toolTurn("grant", "fs_request_grant", { path: project, access: "read_write", reason: "Read the sources" }),
      toolTurn("read", "fs_read", { path: join(project, "src", "main.c") }),
      textTurn("Read the sources."),
    ]);
    await input.fill("Read the project");
    await page.keyboard.press("Enter");
    const grant = page.getByRole("article", { name: "Path grant requested" });
    await grant.waitFor();
    await grant.getByText("Read the sources").waitFor();
    const field = grant.getByLabel("Path (you can narrow to a more specific subpath, but not widen)");
    check((await field.inputValue()) === project, "the field starts at the requested path");
    await field.fill(outside);
    await grant.getByText("Path must be the requested path or a descendant of it.").waitFor();
    check(await grant.getByRole("button", { name: "Allow once" }).isDisabled(), "a widened path can be allowed");
    await field.fill(join(project, "src"));
    await grant.getByRole("radio", { name: "Read only" }).check();
    await shot("path-grant-narrowed");
    await grant.getByRole("button", { name: "Allow once" }).click();
    await grant.waitFor({ state: "detached" });
    await page.getByText("Read the sources.").waitFor();
    const granted = (await toolResult(model, "grant")) ?? {};
    check(granted.path === join(project, "src") && granted.access === "read_only", `the grant: ${JSON.stringify(granted)}`);
    const read = await toolResult(model, "read");
    check(/return 42/.test(read?.content ?? ""), `the subpath after the grant: ${JSON.stringify(read)}`);

    step("a multi-select question answered with Other, sent by Enter on the button");
    await model.script([
      toolTurn("ask", "ask_user", {
        question: "Which parts should I review?",
        options: [{ label: "Parser" }, { label: "Lexer" }, { label: "Printer" }],
        multiSelect: true,
      }),
      textTurn("Reviewing those."),
    ]);
    await input.fill("Review something");
    await page.keyboard.press("Enter");
    const question = page.getByRole("dialog", { name: "Agent question" });
    await question.waitFor();
    await question.getByText("Select all that apply.").waitFor();
    await question.getByRole("checkbox", { name: "Printer" }).check();
    await question.getByRole("checkbox", { name: "Parser" }).check();
    await question.getByRole("checkbox", { name: /Other/ }).check();
    await question.locator("textarea").fill("  the tests  ");
    await shot("ask-user");
    const answers = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc/assistant_submit_user_input")) answers.push(JSON.parse(r.postData()));
    });
    await question.getByRole("button", { name: "Send answer" }).focus();
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    await page.getByText("Reviewing those.").waitFor();
    check(answers.length === 1, `${answers.length} answers were sent`);
    const sent = answers[0].request;
    check(sent.answer === "Parser, Printer, the tests", `the answer sent: ${JSON.stringify(sent)}`);
    check(JSON.stringify(sent.selectedOptionIndexes) === "[0,2]" && sent.selectedOptionIndex === null, "the indexes sent");
    const received = (await toolResult(model, "ask")) ?? {};
    check(received.answer === "Parser, Printer, the tests", `the model received: ${JSON.stringify(received)}`);
    await until(async () => (await page.locator(".decision-card").count()) === 0, "every card to leave");
    await shot("answered");
  });
} finally {
  rmSync(outside, { recursive: true, force: true });
}
