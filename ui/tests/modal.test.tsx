// @vitest-environment jsdom
// Modal layers and the keyboard: the focus moves in when a layer opens, Tab stays inside
// the topmost layer, Escape goes to the topmost layer that answers it, and the focus goes
// back to what opened the layer.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { LAYER_CONFIRM, LAYER_SETTINGS, LAYER_SUBDIALOG, ModalLayer, wrapPageFocus } from "../src/shared/Modal";

afterEach(cleanup);

const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? "";
const press = (key: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });

function Page({ sub = false, confirm = false, busy = false }: { sub?: boolean; confirm?: boolean; busy?: boolean }) {
  const [open, setOpen] = useState(false);
  const [subOpen, setSubOpen] = useState(sub);
  const [confirmOpen, setConfirmOpen] = useState(confirm);
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button onClick={() => setOpen(true)}>Gear</button>
      <button>Behind</button>
      {open ? (
        <ModalLayer layer={LAYER_SETTINGS} onEscape={() => setOpen(false)} label="Settings">
          <button onClick={() => setOpen(false)}>Close</button>
          <button disabled>Disabled</button>
          <button onClick={() => setSubOpen(true)}>Provider</button>
          <input aria-label="Name" />
          {subOpen ? (
            <ModalLayer layer={LAYER_SUBDIALOG} label="Editor">
              <button>Save</button>
              <button onClick={() => setSubOpen(false)}>Cancel editor</button>
            </ModalLayer>
          ) : null}
          {confirmOpen ? (
            <ModalLayer layer={LAYER_CONFIRM} onEscape={busy ? () => {} : () => setConfirmOpen(false)} initialFocus={cancel} label="Sure?">
              <button>Confirm</button>
              <button ref={cancel}>Cancel</button>
            </ModalLayer>
          ) : null}
        </ModalLayer>
      ) : null}
    </>
  );
}

function openSettings(props: Parameters<typeof Page>[0] = {}) {
  const view = render(<Page {...props} />);
  const gear = view.getByText("Gear");
  gear.focus();
  act(() => gear.click());
  return view;
}

describe("modal layers", () => {
  it("take the focus on their first control, keep Tab inside, and give it back on Escape", () => {
    const view = openSettings();
    expect(focused()).toBe("Close");
    const order = [focused()];
    for (let i = 0; i < 4; i++) {
      press("Tab");
      order.push(focused() || (document.activeElement as HTMLInputElement).getAttribute("aria-label")!);
    }
    // The disabled control is skipped; past the last control Tab comes back to the first.
    expect(order).toEqual(["Close", "Provider", "Name", "Close", "Provider"]);
    press("Tab", true);
    expect(focused()).toBe("Close");
    press("Tab", true);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Name");
    press("Escape");
    expect(view.queryByText("Close")).toBeNull();
    expect(focused()).toBe("Gear");
  });

  it("the topmost layer owns Tab; Escape passes a layer without its own handling down to the one below", () => {
    const view = openSettings({ sub: true });
    expect(focused()).toBe("Save");
    press("Tab");
    press("Tab");
    expect(focused()).toBe("Save");
    press("Escape");
    expect(view.queryByText("Save")).toBeNull();
    expect(view.queryByText("Close")).toBeNull();
    expect(focused()).toBe("Gear");
  });

  it("settings closed with a pane dialog opened after them let the page scroll again", () => {
    const view = openSettings();
    act(() => view.getByText("Provider").click());
    expect(document.body.style.overflow).toBe("hidden");
    press("Escape");
    expect(view.queryByText("Save")).toBeNull();
    expect(document.body.style.overflow).toBe("");
  });

  it("a dialog opened from a pane gives the focus back to the pane's button; opened with its settings, to the settings", () => {
    const view = openSettings();
    const provider = view.getByText("Provider");
    provider.focus();
    act(() => provider.click());
    expect(focused()).toBe("Save");
    act(() => view.getByText("Cancel editor").click());
    expect(focused()).toBe("Provider");
    cleanup();
    const again = openSettings({ sub: true });
    act(() => again.getByText("Cancel editor").click());
    expect(focused()).toBe("Close");
  });

  it("when what opened the layer is gone, the focus goes to what stands in its place, never to the page's body", () => {
    function Chip() {
      const [configured, setConfigured] = useState(false);
      const [open, setOpen] = useState(false);
      return (
        <>
          <button>Collapse</button>
          <div className="bar">
            {configured ? <select aria-label="Provider connection" /> : <button onClick={() => setOpen(true)}>Configure a provider first</button>}
          </div>
          {open ? (
            <ModalLayer layer={LAYER_SETTINGS} onEscape={() => setOpen(false)} label="Settings">
              <button onClick={() => setConfigured(true)}>Add Connection</button>
            </ModalLayer>
          ) : null}
        </>
      );
    }
    const view = render(<Chip />);
    const chip = view.getByText("Configure a provider first");
    chip.focus();
    act(() => chip.click());
    act(() => view.getByText("Add Connection").click());
    press("Escape");
    expect(view.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(view.getByLabelText("Provider connection"));
  });

  it.each([
    [false, "the confirmation closes, settings stay"],
    [true, "a busy confirmation swallows Escape"],
  ])("a confirmation over settings, busy %s: %s", (busy) => {
    const view = openSettings({ confirm: true, busy });
    expect(focused()).toBe("Cancel");
    press("Escape");
    expect(!!view.queryByText("Confirm")).toBe(busy);
    expect(view.queryByText("Close")).not.toBeNull();
  });
});

describe("the page's own ends in the application's window", () => {
  // jsdom lays nothing out: every element of the page counts as shown, a hidden one not.
  const rects = HTMLElement.prototype.getClientRects;
  afterEach(() => {
    HTMLElement.prototype.getClientRects = rects;
  });

  it("Tab past the last control comes back to the first, Shift+Tab the other way, and a control's own Tab is left alone", () => {
    HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
      return (this.closest("[data-unshown]") ? [] : [{}]) as unknown as DOMRectList;
    };
    const view = render(
      <>
        <button>Settings</button>
        <button>New workspace</button>
        <textarea aria-label="Message" />
        <span data-unshown="">
          <button>Unshown</button>
        </span>
      </>,
    );
    document.addEventListener("keydown", wrapPageFocus);
    try {
      view.getByLabelText("Message").focus();
      press("Tab");
      expect(focused()).toBe("Settings");
      press("Tab", true);
      expect((document.activeElement as HTMLElement).getAttribute("aria-label")).toBe("Message");
      view.getByText("New workspace").focus();
      press("Tab");
      expect(focused()).toBe("New workspace");
      (document.activeElement as HTMLElement).blur();
      press("Tab");
      expect(focused()).toBe("Settings");
      const message = view.getByLabelText("Message");
      message.focus();
      message.addEventListener("keydown", (e) => e.preventDefault(), { once: true });
      press("Tab");
      expect(document.activeElement).toBe(message);
    } finally {
      document.removeEventListener("keydown", wrapPageFocus);
    }
  });
});
