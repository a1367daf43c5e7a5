// The rail gives a workspace's title the row's width: the row's actions show over its end
// only while the row is pointed at or in focus, so a new workspace with a paused schedule
// reads its whole name, and its two schedule buttons are told apart (Run now ▶, and the
// pressed pause mark of "Resume schedule"), at 1280×800 as at 800×600.
import { check, journey } from "./kit.mjs";

const LONG = "Quarterly planning for the platform team";

/** The title's shown and full width, and whether the row's actions show. */
const rowState = (row) =>
  row.evaluate((el) => {
    const title = el.querySelector(".rail-title");
    const actions = el.querySelector(".rail-actions");
    return {
      text: title.textContent,
      shown: title.clientWidth,
      full: title.scrollWidth,
      actionsShown: Number(getComputedStyle(actions).opacity) > 0.5,
    };
  });

for (const [width, height] of [[1280, 800], [800, 600]]) {
  await journey(`rail_titles_${width}x${height}`, async (ctx) => {
    const { page, step, shot, call } = ctx;
    const fresh = await call("workspace_create", { title: null });
    await call("workspace_set_schedule", { workspaceId: fresh, kind: { type: "interval", intervalMinutes: 30 } });
    await call("workspace_set_schedule_paused", { workspaceId: fresh, paused: true });
    await call("workspace_create", { title: LONG });
    const { title } = await call("workspace_get_snapshot", { workspaceId: fresh, options: { includeSessionPayload: false } });
    await page.goto(`${ctx.vexa.url.replace(/\/\?/, `/workspace/${encodeURIComponent(fresh)}?`)}`);
    const row = page.locator(".rail-row", { hasText: title });
    await row.waitFor();
    await page.mouse.move(width - 10, height - 10);

    step(`the selected row at rest reads “${title}” whole`);
    const rest = await rowState(row);
    check(!rest.actionsShown, `the actions show on a row at rest: ${JSON.stringify(rest)}`);
    check(rest.full <= rest.shown, `“${title}” is cut at rest: ${JSON.stringify(rest)}`);
    const longRow = page.locator(".rail-row", { hasText: LONG });
    const longRest = await rowState(longRow);
    console.log(`rail_titles: “${title}” ${rest.full} px of ${rest.shown} px; “${LONG}” shows ${longRest.shown} of ${longRest.full} px`);
    check(longRest.shown >= 170, `a long title shows only ${longRest.shown} px`);
    await shot("at-rest");

    step("pointed at, the row shows its actions over the title's end");
    await row.hover();
    const pointed = await rowState(row);
    check(pointed.actionsShown, "the actions do not show on the row pointed at");
    console.log(`rail_titles: pointed at, “${title}” shows ${pointed.shown} of ${pointed.full} px`);
    const runNow = row.getByRole("button", { name: "Run now" });
    const resume = row.getByRole("button", { name: "Resume schedule" });
    check((await resume.getAttribute("title")) === "Resume schedule", "the pause button is not titled Resume schedule");
    check((await resume.getAttribute("aria-pressed")) === "true", "the pause button is not pressed while paused");
    check((await runNow.innerHTML()) !== (await resume.innerHTML()), "Run now and Resume schedule look the same");
    await shot("pointed");

    step("in focus by keyboard, the actions show too");
    await page.mouse.move(width - 10, height - 10);
    await longRow.getByRole("button").first().focus();
    check((await rowState(longRow)).actionsShown, "the actions do not show on the row in focus");
    await shot("in-focus");
  }, { viewport: { width, height } });
}
