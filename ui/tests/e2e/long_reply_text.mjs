// The long reply of the long-reply benchmark and journey: sections of prose, 20-line code, a
// 10-row table and, every fifth, a diagram, streamed a few words at a time.
export const END = "End of the long reply.";

const WORDS = ["build", "steps", "cache", "tests", "queue", "shard", "retry", "green", "merge", "notes", "latency", "window"];
const words = (n, seed) => Array.from({ length: n }, (_, i) => WORDS[(i * 7 + seed) % WORDS.length]).join(" ");

// Every block names its run: a run's blocks are new to the page, as a new reply's are, and
// none is drawn from what the page kept of the run before.
function section(i, run, diagrams) {
  const prose = `## Section ${i + 1}\n\n${words(40, i)}. The *${WORDS[i % WORDS.length]}* stage takes **${i + 3} ms** and \`step_${i}\` runs it (run ${run}).\n\n`;
  const code = ["```python", `# run ${run}`, ...Array.from({ length: 19 }, (_, l) => `v${l} = run("${WORDS[l % WORDS.length]}", ${i})  # ${words(1, i + l)}`), "```", ""].join("\n");
  const table = [
    `| stage | owner | time (ms) | run ${run} |`,
    "|---|---|--:|---|",
    ...Array.from({ length: 10 }, (_, r) => `| stage-${i}-${r} | ${WORDS[(i + r) % WORDS.length]} | ${(i * 13 + r * 7) % 500} | ${r % 3 ? "green" : "red"} |`),
    "",
  ].join("\n");
  const diagram = diagrams && i % 5 === 4 ? `\n\`\`\`mermaid\ngraph LR\n  A${i}[Queue ${i}] --> B${i}[Worker ${i}, run ${run}]\n  B${i} --> C${i}[Store ${i}]\n\`\`\`\n` : "";
  return `${prose}${code}\n${table}${diagram}\n`;
}

/** The reply, and its deltas as a model sends them: a few words at a time. */
export function longReply(sections, run, { diagrams = true } = {}) {
  const text = Array.from({ length: sections }, (_, i) => section(i, run, diagrams)).join("") + END;
  const deltas = [];
  for (let at = 0; at < text.length; ) {
    const next = Math.min(text.length, at + 16 + ((at * 31) % 17));
    deltas.push({ text: text.slice(at, next) });
    at = next;
  }
  return { text, deltas };
}
