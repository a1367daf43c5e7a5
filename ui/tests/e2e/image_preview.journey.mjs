// A headless VEXA has no desktop to open pictures in: a picture of the workspace opens in
// the page's own preview, and the file list stays where it was under the pointer.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, journey, until } from "./kit.mjs";

// An 8×8 PNG.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAHklEQVR4nGNgGAWjgAWUA4aRbgYDA8MoGAWjYBQMfwAAqkABgZsfpTgAAAAASUVORK5CYII=";

const body = async (ctx) => {
  const { page, step, shot } = ctx;
  await page.goto(ctx.vexa.url);
  await page.waitForURL(/\/workspace\//);
  const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
  const { rootPath } = await ctx.call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });
  writeFileSync(join(rootPath, "gradient.png"), Buffer.from(PNG_BASE64, "base64"));
  writeFileSync(join(rootPath, "readme.md"), "# Read me\n");
  writeFileSync(join(rootPath, "report.pdf"), "%PDF-1.4\n%%EOF\n");

  step("open the artifacts and preview a text file first");
  await page.locator('button[title="Toggle artifacts panel"]').click();
  const drawer = page.getByRole("complementary", { name: "artifacts drawer" });
  const pictureRow = drawer.locator('.artifact-row[data-path="gradient.png"]');
  await pictureRow.waitFor({ timeout: 20000 });
  await drawer.locator('.artifact-row[data-path="readme.md"] .artifact-row-main').click();
  await page.getByRole("region", { name: "Artifact: readme.md" }).waitFor();

  step("the picture opens in the page's preview; nothing moves under the pointer");
  const before = await pictureRow.boundingBox();
  await pictureRow.locator(".artifact-row-main").click();
  const panel = page.getByRole("region", { name: "Artifact: gradient.png" });
  await panel.waitFor();
  const img = panel.locator(".preview-image img");
  await until(async () => img.evaluate((el) => el.complete && el.naturalWidth === 8), "the picture to load");
  check((await page.getByText("no desktop session", { exact: false }).count()) === 0, "the page says there is no desktop session");
  const after = await pictureRow.boundingBox();
  check(Math.abs(after.y - before.y) < 1, `the row moved by ${after.y - before.y} px`);
  await shot("picture-preview");

  step("a file only a desktop app opens: the banner says why, over the page, and the rows stay put");
  const pdfRow = drawer.locator('.artifact-row[data-path="report.pdf"]');
  const rowBefore = await pictureRow.boundingBox();
  await pdfRow.locator(".artifact-row-main").click();
  await page.locator(".workspace-error").waitFor();
  const rowAfter = await pictureRow.boundingBox();
  check(Math.abs(rowAfter.y - rowBefore.y) < 1, `the banner moved the rows by ${rowAfter.y - rowBefore.y} px`);
  await shot("banner-over-page");
};
// Opening with a desktop app fails without a desktop session.
body.allowedErrors = [/command open_workspace_path answered 400/];

await journey("image_preview", body);
