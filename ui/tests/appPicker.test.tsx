// @vitest-environment jsdom
// An application setting: the default stands for no choice, "Custom…" opens the command field.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { AppPicker } from "../src/settings/AppPicker";

afterEach(cleanup);

const picker = (value: string | null, customCommand: string | null = null) => {
  const onChange = vi.fn();
  const onCustomCommand = vi.fn();
  const view = render(
    <AppPicker
      title="Editor"
      text="Opens files."
      apps={[
        { id: "code", name: "VS Code" },
        { id: "zed", name: "Zed" },
      ]}
      defaultValue="system"
      defaultLabel="System default (gedit)"
      value={value}
      onChange={onChange}
      customLabel="Custom editor command"
      customPlaceholder="e.g. code --goto {path}"
      customCommand={customCommand}
      onCustomCommand={onCustomCommand}
    />,
  );
  return { view, onChange, onCustomCommand, select: view.getByRole("combobox", { name: "Editor" }) as HTMLSelectElement };
};

it("offers the default, the detected apps and Custom…, and stores the default as none", () => {
  const { select, onChange } = picker(null);
  expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
    ["system", "System default (gedit)"],
    ["code", "VS Code"],
    ["zed", "Zed"],
    ["custom", "Custom…"],
  ]);
  expect(select.value).toBe("system");
  for (const [chosen, stored] of [
    ["zed", "zed"],
    ["custom", "custom"],
    ["system", null],
  ] as const) {
    fireEvent.change(select, { target: { value: chosen } });
    expect(onChange).toHaveBeenLastCalledWith(stored);
  }
});

it("shows the command field only while Custom… is chosen", () => {
  const chosen = picker("code");
  expect(chosen.select.value).toBe("code");
  expect(chosen.view.queryByRole("textbox")).toBeNull();
  cleanup();
  const custom = picker("custom", "vim {path}");
  const field = custom.view.getByRole("textbox", { name: "Custom editor command" }) as HTMLInputElement;
  expect(field.value).toBe("vim {path}");
  expect(field.placeholder).toBe("e.g. code --goto {path}");
  fireEvent.change(field, { target: { value: "nvim {path}" } });
  expect(custom.onCustomCommand).toHaveBeenCalledWith("nvim {path}");
});
