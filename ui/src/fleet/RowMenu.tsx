import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

const items = (menu: HTMLElement) => [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)')];

/**
 * A row's action menu, as a menu button's menu behaves: it opens with the focus on its first
 * item; the arrow keys move between the items (round the ends), Home and End go to the first
 * and the last; Escape closes it and gives the focus back to its button, and Tab closes it
 * and goes on from that button. `button` is the element that opened it.
 */
export function RowMenu({ button, onClose, children }: { button: () => HTMLElement | null; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (ref.current) items(ref.current)[0]?.focus();
  }, []);
  const close = () => {
    button()?.focus();
    onClose();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const all = items(e.currentTarget);
    const at = all.indexOf(document.activeElement as HTMLElement);
    const move: Record<string, number | undefined> = {
      ArrowDown: (at + 1) % all.length,
      ArrowUp: (at - 1 + all.length) % all.length,
      Home: 0,
      End: all.length - 1,
    };
    if (e.key in move && all.length) {
      e.preventDefault();
      all[move[e.key] as number].focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === "Tab") {
      // The button takes the focus before the key moves it on, so Tab leaves from there.
      close();
    }
  };
  return (
    <>
      <div className="menu-backdrop" onClick={(e) => (e.stopPropagation(), close())} />
      <div ref={ref} className="rail-menu" role="menu" onClick={(e) => e.stopPropagation()} onKeyDown={onKeyDown}>
        {children}
      </div>
    </>
  );
}
