// A folder's menu: floating on the desktop, a bottom sheet on the phone.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Modal } from "../common/Modal";
import { menuItems, type MenuAction, type MenuModel } from "./model";

export interface MenuAnchor {
  x: number;
  top: number;
  bottom: number;
}

interface Props {
  label: string;
  model: MenuModel;
  mobile: boolean;
  anchor: MenuAnchor;
  row: () => HTMLElement | null;
  onAction: (a: MenuAction) => void;
  // `refocus`: give the focus back to the folder row.
  onClose: (refocus: boolean) => void;
}

// Swallows mouse events until the first new pointer press, so the tap that
// opened a sheet or dialog does not also press what appears under it.
export function useSwallowUntilPress() {
  const armed = useRef(true);
  useEffect(() => {
    const down = () => {
      armed.current = false;
    };
    document.addEventListener("pointerdown", down, true);
    return () => document.removeEventListener("pointerdown", down, true);
  }, []);
  return (e: { preventDefault(): void; stopPropagation(): void }) => {
    if (armed.current) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
}

function Items({ model, onAction }: { model: MenuModel; onAction: (a: MenuAction) => void }) {
  const groups = menuItems(model);
  return (
    <>
      {groups.map((g, gi) => (
        <div key={gi} role="group" className="menu-group">
          {gi > 0 ? <div role="separator" className="menu-sep" /> : null}
          {g.map((it) => (
            <button
              key={it.action}
              type="button"
              role="menuitem"
              className={"menu-item" + (it.danger ? " danger" : "")}
              aria-disabled={it.disabled || undefined}
              disabled={it.disabled}
              title={it.hint}
              onClick={() => {
                if (!it.disabled) onAction(it.action);
              }}
            >
              <span>{it.label}</span>
              {it.hint ? <span className="menu-hint">{it.hint}</span> : null}
            </button>
          ))}
        </div>
      ))}
    </>
  );
}

export function FolderMenu(p: Props) {
  return p.mobile ? <Sheet {...p} /> : <Floating {...p} />;
}

function enabledItems(box: HTMLElement | null): HTMLButtonElement[] {
  return box ? [...box.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)")] : [];
}

function Floating({ label, model, anchor, row, onAction, onClose }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number }>({ left: anchor.x, top: anchor.bottom + 2 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(8, Math.min(anchor.x, window.innerWidth - 8 - w));
    let top = anchor.bottom + 2;
    if (top + h > window.innerHeight - 8) top = Math.max(8, anchor.top - 2 - h);
    setPos({ left, top });
    enabledItems(el)[0]?.focus();
  }, [anchor]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose(false);
    };
    const resize = () => onClose(false);
    const scroll = (e: Event) => {
      const r = row();
      const t = e.target;
      if (t === document || (t instanceof Node && r && t.contains(r))) onClose(false);
    };
    document.addEventListener("pointerdown", down, true);
    window.addEventListener("resize", resize);
    document.addEventListener("scroll", scroll, true);
    return () => {
      document.removeEventListener("pointerdown", down, true);
      window.removeEventListener("resize", resize);
      document.removeEventListener("scroll", scroll, true);
    };
  }, [onClose, row]);
  const onKey = (e: ReactKeyboardEvent) => {
    const items = enabledItems(box.current);
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    let next: HTMLButtonElement | undefined;
    if (e.key === "ArrowDown") next = items[i < 0 ? 0 : (i + 1) % items.length];
    else if (e.key === "ArrowUp") next = items[i < 0 ? items.length - 1 : (i - 1 + items.length) % items.length];
    else if (e.key === "Home") next = items[0];
    else if (e.key === "End") next = items[items.length - 1];
    else if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      onClose(true);
      return;
    } else return;
    e.preventDefault();
    next?.focus();
  };
  return (
    <div
      ref={box}
      className="folder-menu popover"
      role="menu"
      aria-label={label + " actions"}
      style={{ left: pos.left, top: pos.top }}
      onKeyDown={onKey}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div className="menu-title">{label}</div>
      <Items model={model} onAction={onAction} />
    </div>
  );
}

function Sheet({ label, model, onAction, onClose }: Props) {
  const box = useRef<HTMLElement | null>(null);
  const swallow = useSwallowUntilPress();
  return (
    <Modal
      backdropClassName="sheet-backdrop"
      className="bottom-sheet"
      label={label}
      dialogRef={box}
      backdropDismiss="click"
      backdropProps={{ onClickCapture: swallow, onMouseDownCapture: swallow, onMouseUpCapture: swallow }}
      onDismiss={() => onClose(true)}
      initialFocus={() => enabledItems(box.current)[0]}
    >
      <h2 className="sheet-title">{label}</h2>
      <div role="menu" aria-label={label + " actions"}>
        <Items model={model} onAction={onAction} />
      </div>
      <button type="button" className="btn sheet-cancel" onClick={() => onClose(true)}>
        Cancel
      </button>
    </Modal>
  );
}
