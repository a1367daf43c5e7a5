// When the page's session with VEXA ends, the page says so in its own words: after a
// restart (an open page, and the address of the earlier start opened again) and once VEXA is
// closed. Behind the notice nothing reads as if the workspaces were gone.
import { check, journey } from "./kit.mjs";

const notice = (page) => page.getByRole("alertdialog", { name: "This page's session with VEXA has ended" });

/** Nothing behind the notice says the data is gone, and no failed call is shown. */
async function nothingLost(page, what) {
  const text = await page.locator("body").innerText();
  for (const wrong of ["No workspaces yet", "0 workspaces", "Could not reach the application", "Unauthorized", "Failed to load"])
    check(!text.includes(wrong), `${what}: the page shows "${wrong}"`);
}

const body = async (ctx) => {
  const { page, step, shot } = ctx;
  await ctx.call("workspace_create", { title: "Kept" });
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  await page.locator(".rail-row", { hasText: "Kept" }).waitFor();
  const earlier = ctx.vexa.url;

  step("VEXA restarts: the open page says so");
  await ctx.relaunch();
  check(new URL(ctx.vexa.url).port === new URL(earlier).port, "the restart moved to another port");
  await notice(page).waitFor({ timeout: 20000 });
  await notice(page).getByText("VEXA was restarted since this page was opened").waitFor();
  await notice(page).getByText("Your workspaces and conversations are safe.").waitFor();
  await nothingLost(page, "the open page after a restart");
  await shot("restarted-open-page");

  step("the address of the earlier start, opened again, brings the page and its notice");
  await page.goto(earlier);
  await notice(page).waitFor();
  await notice(page).getByText("VEXA was restarted since this page was opened").waitFor();
  await nothingLost(page, "the earlier address");
  await shot("restarted-old-address");

  step("the new address works");
  await page.goto(ctx.vexa.url);
  await page.locator(".rail-row", { hasText: "Kept" }).waitFor();
  check((await notice(page).count()) === 0, "the notice stays on the new address");

  step("VEXA is closed: the open page says so, once");
  await ctx.vexa.stop({ keepHome: true });
  await notice(page).waitFor({ timeout: 20000 });
  await notice(page).getByText("VEXA is not running").waitFor();
  await nothingLost(page, "the open page once closed");
  check((await page.getByRole("alertdialog").count()) === 1, "more than one notice shows");
  await shot("closed");
};
// The refused and unanswered calls behind the notices, as the browser reports them.
body.allowedErrors = [
  /status of 401/,
  /answered 401/,
  /ERR_CONNECTION_REFUSED/,
  /Failed to fetch/,
  /WebSocket connection/,
];

await journey("sessions_ended", body);
