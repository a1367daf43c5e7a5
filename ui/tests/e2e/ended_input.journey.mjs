// VEXA closes while the user is typing: the message sent at that moment brings the notice,
// not a raw failure, and from then on nothing under the notice takes input: the composer
// keeps what it had, Enter sends nothing, and a click cannot put the focus back there.
import { check, connectStandIn, journey } from "./kit.mjs";

const notice = (page) => page.getByRole("alertdialog", { name: "This page's session with VEXA has ended" });
const RAW = ["Could not reach the application", "Failed to fetch", "TypeError", "Unauthorized"];

async function noRawError(page, what) {
  const text = await page.locator("body").innerText();
  for (const wrong of RAW) check(!text.includes(wrong), `${what}: the page shows "${wrong}"`);
}

const body = async (ctx) => {
  const { page, model, step, shot } = ctx;
  await connectStandIn(ctx.call, model);
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.getByText("Start a conversation").waitFor();
  const input = page.locator(".composer-input");

  step("VEXA closes as the user sends: the notice shows and no raw failure");
  await input.fill("Hello there");
  await ctx.vexa.stop({ keepHome: true });
  await input.press("Enter");
  await notice(page).waitFor({ timeout: 20000 });
  await notice(page).getByText("VEXA is not running").waitFor();
  await noRawError(page, "after sending to a closed VEXA");
  await shot("closed-while-sending");

  step("under the notice nothing takes input");
  const before = await input.inputValue();
  await input.click({ force: true, timeout: 5000 }).catch(() => {});
  await page.keyboard.type("more text");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+l");
  await page.keyboard.type("and more");
  check((await input.inputValue()) === before, `the composer took input: “${await input.inputValue()}”`);
  const focus = await page.evaluate(() => {
    const el = document.activeElement;
    return { under: !!el?.closest(".root-layers"), inert: !!el?.closest("[inert]"), tag: el?.tagName ?? "" };
  });
  check(!focus.under, `the focus is under the notice (${focus.tag})`);
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    const under = await page.evaluate(() => !!document.activeElement?.closest(".root-layers"));
    check(!under, "Tab reaches a control under the notice");
  }
  check((await page.locator(".transcript .msg-user").count()) === 0, "a message shows as sent to the closed VEXA");
  await noRawError(page, "after typing under the notice");
  await shot("nothing-underneath");
};
body.allowedErrors = [/ERR_CONNECTION_REFUSED/, /Failed to fetch/, /WebSocket connection/];

await journey("ended_input", body);
