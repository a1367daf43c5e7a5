// The page's credential belongs to the bridge alone: the browser that opened the printed
// address gives nothing of it to another server on 127.0.0.1 (cookies are scoped by host,
// not port), and a reload of the tab keeps the page working.
import { createServer } from "node:http";
import { check, connectStandIn, journey } from "./kit.mjs";

await journey("credential", async (ctx) => {
  const { page, vexa, model, step, shot } = ctx;
  // Another local server, such as another user of this machine may run.
  const seen = [];
  const other = createServer((req, res) => {
    seen.push({ url: req.url, cookie: req.headers.cookie ?? null, authorization: req.headers.authorization ?? null });
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>Another local server</title><p>Hello</p><img src=\"/pixel.png\">");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    await connectStandIn(ctx.call, model);

    step("the page opens from the printed address; no cookie, no token left in the address bar");
    await page.goto(vexa.url);
    await page.waitForURL(/\/workspace\//);
    await page.getByText("Start a conversation").waitFor();
    check(!page.url().includes("token="), `the token stayed in the address bar: ${page.url()}`);
    const cookies = await page.context().cookies();
    check(cookies.length === 0, `the browser keeps cookies: ${JSON.stringify(cookies.map((c) => `${c.name}@${c.domain}`))}`);

    step("another server on 127.0.0.1, visited by the same browser, gets no credential");
    const tab = await page.context().newPage();
    await tab.goto(`http://127.0.0.1:${other.address().port}/`);
    await tab.getByText("Hello").waitFor();
    await tab.close();
    check(seen.length > 0, "the other server was not visited");
    check(seen.every((r) => r.cookie === null && r.authorization === null), `the other server got a credential: ${JSON.stringify(seen)}`);

    step("a reload of the tab keeps working: a message runs after it");
    const answered = page.waitForResponse((r) => r.url().includes("/ipc/") && r.request().method() === "POST" && r.status() === 200);
    await page.reload();
    await answered;
    await page.getByText("Start a conversation").waitFor();
    const input = page.locator(".composer-input");
    await input.fill("After the reload");
    await page.keyboard.press("Enter");
    await page.locator(".transcript .msg-assistant", { hasText: "Echo: After the reload" }).waitFor();
    await shot("after-reload");
  } finally {
    // The browser keeps its connection to the other server open: close it rather than wait.
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
  }
});
