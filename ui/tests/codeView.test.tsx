// @vitest-environment jsdom
// The source view of a file preview: plain text at once, then highlighted slice by slice
// (here without a worker, as where none can start), every line numbered and its text intact.
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ChunkedCode } from "../src/workspace/preview/ChunkedCode";

afterEach(cleanup);

it("shows a file of several slices as plain text first, then highlights all of it", async () => {
  const lines = Array.from({ length: 250 }, (_, i) => `export const v${i} = "<${i}>";`);
  const code = lines.join("\n");
  const { container } = render(<ChunkedCode language="typescript" code={code} />);
  const bodies = () => [...container.querySelectorAll(".code-body code")];
  expect(container.querySelector(".hljs-keyword")).toBeNull();
  expect(bodies().map((b) => b.textContent).join("\n")).toBe(code);

  await waitFor(() => expect(container.querySelectorAll(".hljs-keyword")).toHaveLength(500), { timeout: 10000 });
  expect(bodies().map((b) => b.textContent).join("\n")).toBe(code);
  const numbers = [...container.querySelectorAll(".code-gutter")].flatMap((g) => g.textContent!.split("\n").map(Number));
  expect(numbers).toEqual(lines.map((_, i) => i + 1));
  expect([...container.querySelectorAll(".code-gutter")].every((g) => g.getAttribute("aria-hidden") === "true")).toBe(true);
});
