// The official OpenAI and Anthropic client packages read the streamed replies of
// fixtures/reply_ends.json, the bytes the engine's own test reads too: each accepts a reply
// whose wire says it is whole and refuses one cut short, as the case says. The one case where
// the engine reads more leniently (an end marker without a finish) names the package's verdict.
import fs from "node:fs";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

const cases = JSON.parse(fs.readFileSync(new URL("./fixtures/reply_ends.json", import.meta.url), "utf8"));

// A fetch that answers every request with `body` as an event stream, in one piece.
const answering = (body) => async () =>
  new Response(
    new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode(body));
        controller.close();
      },
    }),
    { status: 200, headers: { "content-type": "text/event-stream" } },
  );

async function read(c) {
  const options = { apiKey: "sk-stand-in", fetch: answering(c.body), maxRetries: 0 };
  if (c.wire === "openai") {
    const client = new OpenAI({ ...options, baseURL: "http://127.0.0.1:9/v1" });
    const stream = client.chat.completions.stream({ model: "m", messages: [{ role: "user", content: "Hi" }] });
    const message = (await stream.finalChatCompletion()).choices[0].message;
    return message.content ?? message.refusal;
  }
  const client = new Anthropic({ ...options, baseURL: "http://127.0.0.1:9" });
  const stream = client.messages.stream({ model: "m", max_tokens: 16, messages: [{ role: "user", content: "Hi" }] });
  return (await stream.finalMessage()).content.map((b) => b.text).join("");
}

let failures = 0;
for (const c of cases) {
  let verdict;
  let text;
  try {
    text = await read(c);
    verdict = "accepts";
  } catch (e) {
    verdict = "rejects";
    text = e.message;
  }
  if (verdict !== c.sdk || (verdict === "accepts" && text !== c.text)) {
    console.error(`${c.name}: the ${c.wire} package ${verdict} it (${JSON.stringify(text)}); expected it ${c.sdk} it`);
    failures++;
  }
}
if (failures) process.exit(1);
