// The desktop frame: sidebar, message list and reader with two draggable
// splitters whose sizes are remembered, and the status bar under them.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { LIST, SIDEBAR, dragWidth, readPaneSizes, writePaneSizes, type PaneSizes } from "./panes";
import { StatusBar } from "./StatusBar";

interface Drag {
  pane: "sidebar" | "list";
  x: number;
  start: PaneSizes;
  pointer: number;
}

function Splitter({
  label,
  onDown,
  onReset,
}: {
  label: string;
  onDown: (e: ReactPointerEvent<HTMLDivElement>) => void;
  onReset: () => void;
}) {
  return (
    <div
      className="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      onPointerDown={onDown}
      onDoubleClick={onReset}
    />
  );
}

export function AppShell({ sidebar, list, reader }: { sidebar: ReactNode; list: ReactNode; reader: ReactNode }) {
  const [sizes, setSizes] = useState<PaneSizes>(readPaneSizes);
  const shell = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);

  const update = useCallback((next: PaneSizes) => {
    setSizes((cur) => {
      if (cur.sidebar === next.sidebar && cur.list === next.list) return cur;
      writePaneSizes(next);
      return next;
    });
  }, []);

  const end = useCallback(() => {
    drag.current = null;
    document.body.classList.remove("resizing");
  }, []);
  useEffect(() => end, [end]);

  const down = (pane: "sidebar" | "list") => (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // Capture is a convenience; the drag works without it inside the window.
    }
    drag.current = { pane, x: e.clientX, start: sizes, pointer: e.pointerId };
    document.body.classList.add("resizing");
    const el = e.currentTarget;
    const move = (ev: PointerEvent) => {
      const d = drag.current;
      if (!d || ev.pointerId !== d.pointer) return;
      const w = shell.current?.clientWidth || window.innerWidth;
      const width = dragWidth(d.pane, d.start, ev.clientX - d.x, w);
      update(d.pane === "sidebar" ? { ...d.start, sidebar: width } : { ...d.start, list: width });
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
      end();
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  };

  return (
    <div
      className="app-shell"
      ref={shell}
      style={{ gridTemplateColumns: `${sizes.sidebar}px 1px ${sizes.list}px 1px minmax(360px, 1fr)` }}
    >
      <div className="drag-strip" />
      <aside className="pane pane-sidebar">{sidebar}</aside>
      <Splitter
        label="Resize sidebar"
        onDown={down("sidebar")}
        onReset={() => update({ ...sizes, sidebar: SIDEBAR.def })}
      />
      <section className="pane pane-list">{list}</section>
      <Splitter label="Resize message list" onDown={down("list")} onReset={() => update({ ...sizes, list: LIST.def })} />
      <section className="pane pane-reader">{reader}</section>
      <StatusBar />
    </div>
  );
}
