// A listbox of the interval choices, drawn into the body above the settings dialog.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { intervalLabel, intervalOptions } from "./scheduleLogic";

const LIST_MAX = 280;

export function IntervalPicker({
  value,
  onChange,
  disabled,
  id,
}: {
  value: number;
  onChange: (minutes: number) => void;
  disabled?: boolean;
  id?: string;
}) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; width: number; top?: number; bottom?: number }>({ left: 0, width: 0 });
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);

  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    const r = trigger.current.getBoundingClientRect();
    const below = window.innerHeight - r.bottom;
    if (below < LIST_MAX && r.top > below) setPlace({ left: r.left, width: r.width, bottom: window.innerHeight - r.top + 4 });
    else setPlace({ left: r.left, width: r.width, top: r.bottom + 4 });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (trigger.current?.contains(t) || list.current?.contains(t)) return;
      setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const step = (delta: number) => {
    const index = intervalOptions.findIndex((o) => o.minutes === value);
    const next = index < 0 ? 0 : Math.min(intervalOptions.length - 1, Math.max(0, index + delta));
    onChange(intervalOptions[next].minutes);
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (disabled) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      setOpen((o) => !o);
    } else if (e.key === "Escape") {
      setOpen(false);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      if (!open) setOpen(true);
      else step(1);
    } else if (e.key === "ArrowUp" && open) {
      e.preventDefault();
      step(-1);
    }
  };

  return (
    <>
      <button
        ref={trigger}
        id={id}
        type="button"
        className="interval-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => !disabled && setOpen((o) => !o)}
        onKeyDown={onKey}
      >
        {intervalLabel(value)} <span aria-hidden="true">▾</span>
      </button>
      {open
        ? createPortal(
            <ul ref={list} role="listbox" className="interval-list" style={{ position: "fixed", zIndex: 10002, maxHeight: LIST_MAX, overflowY: "auto", ...place }}>
              {intervalOptions.map((o) => (
                <li
                  key={o.minutes}
                  role="option"
                  aria-selected={o.minutes === value}
                  className={`interval-option${o.minutes === value ? " selected" : ""}`}
                  onClick={() => {
                    onChange(o.minutes);
                    setOpen(false);
                  }}
                >
                  {o.label}
                  {o.minutes === value ? <span aria-hidden="true"> ✓</span> : null}
                </li>
              ))}
            </ul>,
            document.body,
          )
        : null}
    </>
  );
}
