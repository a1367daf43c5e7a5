// In a browser there is no native file dialog: Add files and Attach image offer the
// browser's own picker. A file added so lands in the workspace folder (the one the
// workspace settings name), byte for byte; an image attached so reaches the model.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, connectStandIn, journey, until } from "./kit.mjs";

// A one-pixel PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

const scratch = mkdtempSync(join(tmpdir(), "vexa-picked-"));
const notes = join(scratch, "notes from the browser.txt");
const binary = join(scratch, "data.bin");
const pixel = join(scratch, "pixel.png");
writeFileSync(notes, "Notes picked in the browser.\n");
writeFileSync(binary, Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 31) % 251)));
writeFileSync(pixel, Buffer.from(PNG_BASE64, "base64"));

try {
  await journey("browser_files", async (ctx) => {
    const { page, model, step, shot } = ctx;
    await connectStandIn(ctx.call, model);
    await page.goto(ctx.vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.getByText("Start a conversation").waitFor();
    const workspaceId = decodeURIComponent(page.url().split("/workspace/")[1]);
    const { rootPath } = await ctx.call("workspace_get_snapshot", { workspaceId, options: { includeSessionPayload: false } });

    step("the workspace settings name the workspace folder");
    await page.locator(".rail-row").first().getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Workspace settings" });
    await settings.locator(".workspace-folder-path").waitFor();
    check((await settings.locator(".workspace-folder-path").innerText()) === rootPath, "the settings name another folder");
    await shot("folder-path");
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });

    step("Add files offers the browser's picker; the files land in the workspace");
    await page.locator('button[title="Toggle artifacts panel"]').click();
    const drawer = page.getByRole("complementary", { name: "artifacts drawer" });
    const [chooser] = await Promise.all([
      page.waitForEvent("filechooser"),
      drawer.getByRole("button", { name: "Add files to the workspace" }).click(),
    ]);
    check(chooser.isMultiple(), "the picker takes one file only");
    await chooser.setFiles([notes, binary]);
    await drawer.locator('.artifact-row[data-path="notes from the browser.txt"]').waitFor({ timeout: 20000 });
    await drawer.locator('.artifact-row[data-path="data.bin"]').waitFor();
    check(readFileSync(join(rootPath, "notes from the browser.txt"), "utf8") === "Notes picked in the browser.\n", "the text file differs");
    check(readFileSync(join(rootPath, "data.bin")).equals(readFileSync(binary)), "the binary file differs");
    await shot("files-added");

    step("the same name again is kept beside the first, as the dialog's files are");
    const [again] = await Promise.all([
      page.waitForEvent("filechooser"),
      drawer.getByRole("button", { name: "Add files to the workspace" }).click(),
    ]);
    await again.setFiles([notes]);
    await until(async () => {
      const list = await ctx.call("workspace_list_dir", { request: { workspaceId, path: "" } });
      return list.filter((e) => e.name.startsWith("notes from the browser")).length === 2;
    }, "a second copy beside the first");
    await shot("second-copy");

    step("Attach image offers the browser's picker; the image reaches the model");
    await model.script([{ route: "chat", openai: [{ text: "A single pixel." }, { finish: "stop" }] }]);
    const [imageChooser] = await Promise.all([
      page.waitForEvent("filechooser"),
      page.getByRole("button", { name: "Attach image" }).click(),
    ]);
    await imageChooser.setFiles([pixel]);
    await page.locator(".attachment-tray .attachment").waitFor();
    await shot("image-attached");
    await page.locator(".composer-input").fill("What is in the picture?");
    await page.keyboard.press("Enter");
    await page.getByText("A single pixel.").waitFor({ timeout: 60000 });
    const chat = (await model.requests()).filter((r) => r.route === "chat").at(-1);
    const parts = chat?.json?.messages?.flatMap((m) => (Array.isArray(m.content) ? m.content : [])) ?? [];
    const image = parts.find((p) => p.type === "image_url");
    check(image?.image_url?.url === `data:image/png;base64,${PNG_BASE64}`, `the model got no such image: ${JSON.stringify(parts).slice(0, 300)}`);
    await page.locator(".transcript img.image-attachment").first().waitFor();
    await shot("image-sent");
  });
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
