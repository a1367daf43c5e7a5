// @vitest-environment jsdom
// A tool-call row shows what the agent sent with its hidden and bidi characters escaped,
// so a command cannot hide or reorder part of itself on screen.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ToolCallRow } from "../src/transcript/ToolCallList";

afterEach(cleanup);

it("escapes bidi overrides and zero-width characters in the command and its input", () => {
  const command = "echo safe\u202E;tac\u200B rm -rf ~";
  const { container, getByRole } = render(
    <ToolCallRow toolName="bash_exec" params={{ command }} status="completed" result={{ stdout: "ok", exitCode: 0 }} error={null} />,
  );
  const header = container.querySelector(".tool-row-header")!.textContent!;
  expect(header).toContain("<U+202E>");
  expect(header).toContain("<U+200B>");
  expect(header).not.toContain("\u202E");
  fireEvent.click(container.querySelector(".tool-row-header")!);
  fireEvent.click(getByRole("tab", { name: "Input" }));
  const input = container.querySelector(".tool-row-body")!.textContent!;
  expect(input).toContain("<U+202E>");
  expect(input).not.toContain("\u202E");
});
