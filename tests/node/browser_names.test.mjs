// The tests' browsers reach the loopback alone. Every process that starts one runs in a
// network of its own whose name server hears every lookup (ui/tests/e2e/browser.mjs): the
// browser the tests start, through pages that draw lookups (a sign-in form filled and sent,
// links, an image, prefetches and a page of other hosts), asks for nothing but localhost;
// the same browser without its rules, through the same pages, is heard asking for their hosts.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { lookups, openBrowser } from "../../ui/tests/e2e/browser.mjs";
import { reachesNoHost } from "../../ui/tests/e2e/name_server.mjs";

const page = `<!doctype html><title>Sign in</title>
<link rel="dns-prefetch" href="//prefetch.example">
<link rel="preconnect" href="https://preconnect.example">
<form method="post" action="/signin">
  <input name="login" autocomplete="username"><input name="password" type="password" autocomplete="current-password">
  <button type="submit">Sign in</button>
</form>
<a href="https://link.example/">elsewhere</a><img src="http://image.example/logo.png" alt="">`;
const server = createServer((req, res) => {
  if (req.method === "POST") {
    req.resume();
    return req.on("end", () => res.writeHead(303, { Location: "/done" }).end());
  }
  res.writeHead(200, { "Content-Type": "text/html" }).end(req.url === "/done" ? "<p>Signed in</p>" : page);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// Signs in on the loopback's page, then opens a page of another host.
async function browse(options) {
  const browser = await openBrowser(options);
  try {
    const { page: tab } = browser;
    await tab.goto(`${origin}/`);
    await tab.fill('input[name="login"]', "vexa-user");
    await tab.fill('input[name="password"]', "a-password-of-some-length");
    await Promise.all([tab.waitForURL(`${origin}/done`), tab.click('button[type="submit"]')]);
    const elsewhere = await tab.goto("http://outside.example/").then(
      () => "opened",
      (e) => e.message,
    );
    assert.match(elsewhere, /net::ERR_/, "another host's page does not open");
  } finally {
    await browser.close();
  }
}

const foreign = () => lookups.filter((q) => !reachesNoHost(q.split(" ")[0]));

await browse();
assert.deepEqual(foreign(), [], "the tests' browser looked up no host beyond the loopback");

await browse({ lookUpHosts: true });
const heard = foreign();
for (const host of ["outside.example", "image.example"])
  assert.ok(heard.some((q) => q.startsWith(`${host} `)), `the name server heard the lookup of ${host}: ${heard.join(", ")}`);
// Those were the control's, asked for on purpose.
lookups.length = 0;
server.close();
const hosts = [...new Set(heard.map((q) => q.split(" ")[0]))].sort();
console.log(`the tests' browser looked up nothing beyond localhost; without its rules it asked for ${hosts.join(", ")}`);
