// A second tab on the workspace's address: the access key lives in the tab VEXA opened, so
// a tab opened on the bare address says it has no access (not that VEXA restarted) while
// the first tab works on. A tab the first one opens carries the key over and works.
// Each at 1280×800 and 800×600.
import { check, connectStandIn, journey } from "./kit.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

const noAccess = (page) => page.getByRole("alertdialog", { name: "This tab has no access to VEXA" });

const body = async (ctx) => {
  const { page, model, step } = ctx;
  const shots = async (p, label) => {
    for (const size of SIZES) {
      await p.setViewportSize(size);
      await p.screenshot({ path: `${ctx.dir}/${label}-${size.width}.png` });
    }
  };
  await connectStandIn(ctx.call, model);
  await ctx.call("workspace_create", { title: "Shared" });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.locator(".rail-row", { hasText: "Shared" }).click();
  await page.waitForURL(/\/workspace\/[^/]+$/);
  const address = page.url();
  check(!address.includes("token="), "the address bar shows the launch token");

  step("the workspace's address in another tab: this tab has no access");
  const second = await page.context().newPage();
  await second.goto(address);
  await noAccess(second).waitFor({ timeout: 20000 });
  const text = await noAccess(second).innerText();
  check(!text.includes("restarted"), `the second tab is told VEXA restarted: ${text}`);
  await noAccess(second).getByText("Use VEXA from its window.", { exact: false }).waitFor();
  check(!text.includes("new address"), `the second tab is sent to a new address: ${text}`);
  await second.locator("#splash-screen").waitFor({ state: "detached" });
  await shots(second, "second-tab");

  step("the first tab works on: a message and its reply");
  await page.bringToFront();
  await model.script({ route: "chat", openai: [{ text: "Still here." }] });
  await page.locator(".composer-input").fill("Are you there?");
  await page.keyboard.press("Enter");
  await page.locator(".transcript .msg-assistant", { hasText: "Still here." }).waitFor();
  check((await page.getByRole("alertdialog").count()) === 0, "the first tab shows a notice");
  await shots(page, "first-tab");

  step("a tab the first one opens takes its key along");
  const [opened] = await Promise.all([page.context().waitForEvent("page"), page.evaluate((url) => window.open(url), address)]);
  await opened.locator(".transcript .msg-assistant", { hasText: "Still here." }).waitFor();
  check((await opened.getByRole("alertdialog").count()) === 0, "the opened tab shows a notice");
  await shots(opened, "opened-tab");
  await second.close();
  await opened.close();
};
// The second tab's calls, refused for want of the key.
body.allowedErrors = [/status of 401/, /answered 401/];

await journey("second_tab", body);
