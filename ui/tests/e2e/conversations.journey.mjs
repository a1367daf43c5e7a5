// Conversations survive: a page reload and a restart of vexa show each workspace's own
// conversation, and switching workspaces never mixes them.
import { check, connectStandIn, journey } from "./kit.mjs";

const FIRST = "Hello from the first workspace";
const SECOND = "Second workspace here";

async function send(page, text) {
  await page.locator(".composer-input").fill(text);
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: `Echo: ${text}` }).waitFor();
}

async function expectConversation(page, own, other) {
  await page.locator(".transcript .msg-user", { hasText: own }).waitFor();
  await page.locator(".transcript .msg-assistant", { hasText: `Echo: ${own}` }).waitFor();
  check((await page.locator(".transcript", { hasText: other }).count()) === 0, `"${other}" shows in the wrong workspace`);
}

await journey("conversations", async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);

  step("a conversation in the first workspace");
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const firstUrl = page.url();
  await page.getByText("Start a conversation").waitFor();
  await send(page, FIRST);
  await shot("first-workspace");

  step("a second workspace with its own conversation");
  await page.getByRole("button", { name: "New workspace" }).click();
  await page.waitForURL((url) => url.href !== firstUrl && url.pathname.startsWith("/workspace/"));
  const secondUrl = page.url();
  await page.getByText("Start a conversation").waitFor();
  check((await page.locator(".transcript").count()) === 0, "a new workspace starts with an empty conversation");
  await send(page, SECOND);
  await shot("second-workspace");

  step("reload: the page comes back to the second workspace and its conversation");
  await page.reload();
  check(page.url() === secondUrl, `the reload left the workspace page: ${page.url()}`);
  await expectConversation(page, SECOND, FIRST);
  await shot("after-reload");

  step("switch back through the rail");
  await page.locator(".rail-row", { hasText: "Default" }).click();
  await page.waitForURL(firstUrl);
  await expectConversation(page, FIRST, SECOND);
  await shot("back-to-first");

  step("restart vexa: same origin, same conversations");
  const origin = new URL(firstUrl).origin;
  const vexa = await ctx.relaunch();
  check(new URL(vexa.url).origin === origin, `the page's origin changed across a restart: ${vexa.url}`);
  await page.goto(vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.goto(secondUrl);
  await expectConversation(page, SECOND, FIRST);
  await page.locator(".rail-row", { hasText: "Default" }).click();
  await expectConversation(page, FIRST, SECOND);
  check((await page.locator(".transcript .msg-user").count()) === 1, "the first conversation holds one user message");
  await shot("after-restart");
});
