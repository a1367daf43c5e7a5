// Development aid: starts the fake bridge, opens the page in headless Chromium and saves screenshots.
//   node tests/e2e/screenshot.mjs [outdir]
import { mkdirSync } from "node:fs";
import { openBrowser } from "./browser.mjs";

const out = process.argv[2] ?? "/tmp/vexa-shots";
mkdirSync(out, { recursive: true });
const { server } = await import("../fake_bridge.mjs");
await new Promise((resolve) => (server.listening ? resolve() : server.once("listening", resolve)));
const base = `http://127.0.0.1:${server.address().port}`;
const { page, close } = await openBrowser();
const errors = [];
page.on("pageerror", (e) => errors.push(String(e)));
page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
try {
  await page.goto(`${base}/?token=abc`);
  await page.waitForSelector(".transcript .msg", { timeout: 15000 });
  if (page.url().includes("token=")) throw new Error("launch token left in the address bar");
  await page.screenshot({ path: `${out}/workspace.png` });
  await page.click(".tool-row-header >> nth=1");
  await page.fill(".composer-input", "And draw the flow?");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-testid="mermaid-diagram"]', { timeout: 15000 });
  await page.waitForTimeout(500);
  await page.screenshot({ path: `${out}/streamed.png` });
  await page.click('button[aria-label="Open settings"]');
  await page.waitForSelector(".connection-row");
  await page.screenshot({ path: `${out}/settings.png` });
  await page.click(".settings-tab >> text=Appearance");
  await page.click(".theme-option >> text=Dark");
  await page.keyboard.press("Escape");
  await page.screenshot({ path: `${out}/dark.png` });
  await page.goto(`${base}/nowhere`);
  await page.waitForSelector(".not-found");
  await page.screenshot({ path: `${out}/notfound.png` });
} finally {
  await close();
  server.close();
}
if (errors.length) {
  console.error(errors.join("\n"));
  process.exitCode = 1;
}
console.log(`screenshots in ${out}`);
