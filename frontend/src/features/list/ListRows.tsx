// The rendered part of the message list: the listbox with the rows of the
// window (only the viewport's rows plus ten above and below exist), the
// section headers and the pinned header of results grouped by folder, and
// the desktop rows' stars.
//
// The desktop's rows are a pool of slots (rowPool.ts): an item is drawn in
// slot (index modulo the pool's size), and the slots are emitted in slot
// order, so each slot's element stays where it is in the document; a step
// of the window hands only the slots whose items left it new content and a
// new offset, written by the pool after this component's render, and
// renders, moves, mounts and removes no row. On the phone a row keeps its
// element for its message instead (a swipe tray open or closing belongs to
// it). This component alone re-renders as the list scrolls (listScroll.ts).
import { useEffect, useLayoutEffect, useMemo, useRef, type MouseEvent, type ReactNode, type RefObject } from "react";
import { useApp } from "../../page/context";
import type { Folder } from "../../generated/models";
import { countPhrase, tooltip } from "../../lib/format";
import { Icon } from "../../layout/Icon";
import { useSelector } from "../../store/createStore";
import type { MessageKey } from "../../store/keys";
import { folderDisplayName } from "../folders/tree";
import type { ListScroll } from "./listScroll";
import { MessageRow, RowSlot, StarSlot } from "./MessageRow";
import { RowPool, slotItems, type PoolSource } from "./rowPool";
import { folderParentPath } from "./texts";
import {
  HEADER_HEIGHT,
  ROW_HEIGHT,
  flatWindow,
  isNearEnd,
  pinnedHeader,
  rowId,
  sectionWindow,
  windowSlots,
  type LayoutItem,
  type SectionLayout,
  type Window,
} from "./virtual";

type HeaderItem = Extract<LayoutItem, { kind: "header" }>;

export interface ListRowsProps {
  scroll: ListScroll;
  listbox: RefObject<HTMLDivElement>;
  rows: MessageKey[];
  layout: SectionLayout | null;
  selected: MessageKey | null;
  multi: MessageKey[];
  checkboxMode: boolean;
  showAccount: boolean;
  mobile: boolean;
  swipe: boolean;
  folders: Record<number, Folder>;
  // The list's key and whether a search is shown: paging at the end is for lists only.
  list: string;
  search: boolean;
  loadMore: () => void;
  // The flat list's rows [first, last) are drawn (their summaries are wanted).
  onRows?: (first: number, last: number) => void;
  onRowClick: (key: MessageKey, e: MouseEvent) => void;
  onRowPress: (key: MessageKey, e: MouseEvent) => void;
  onCheck: (key: MessageKey) => void;
  onStar: (key: MessageKey) => void;
  onLongPress: (key: MessageKey) => void;
  canCommit: (key: MessageKey) => boolean;
  onSwipeAction: (key: MessageKey, action: "move" | "archive" | "restore" | "delete") => void;
  toggleSection: (keys: MessageKey[]) => void;
}

function SectionHeader({
  item,
  top,
  folders,
  chosen,
  checkboxMode,
  toggleSection,
}: {
  item: HeaderItem;
  top: number;
  folders: Record<number, Folder>;
  chosen: Set<MessageKey>;
  checkboxMode: boolean;
  toggleSection: (keys: MessageKey[]) => void;
}) {
  const f: Folder | undefined = folders[item.folderId];
  const name = f ? folderDisplayName(f) : "Folder";
  const path = f ? folderParentPath(f) : "";
  const n = item.keys.length;
  const all = item.keys.every((k) => chosen.has(k));
  const some = !all && item.keys.some((k) => chosen.has(k));
  return (
    <div
      role="group"
      className="section-header"
      aria-label={(path ? name + " in " + path : name) + ", " + countPhrase(n, "result")}
      style={{ position: "absolute", top, left: 0, right: 0, height: HEADER_HEIGHT }}
      onClick={checkboxMode ? () => toggleSection(item.keys) : undefined}
    >
      {checkboxMode ? (
        <input
          type="checkbox"
          checked={all}
          ref={(el) => {
            if (el) el.indeterminate = some;
          }}
          title={tooltip((all ? "Unselect all in " : "Select all in ") + name)}
          aria-label={"Select all " + n + " in " + name}
          onClick={(e) => e.stopPropagation()}
          onChange={() => toggleSection(item.keys)}
        />
      ) : null}
      <Icon name={f?.role || "folder"} />
      <span className="section-name">{name}</span>
      {path ? <span className="section-path">{path}</span> : null}
      <span className="section-count">{n}</span>
    </div>
  );
}

// The pool's size for a window: enough slots for any window of this height,
// and for this one.
function slotCount(win: Window, height: number, sectioned: boolean): number {
  return Math.max(windowSlots(height, sectioned), win.last - win.first);
}

export function ListRows(p: ListRowsProps) {
  const { scroll, rows, layout, selected, mobile } = p;
  const selectedAt = useMemo(
    () => (selected ? (layout ? (layout.rowItem.get(selected) ?? -1) : rows.indexOf(selected)) : -1),
    [selected, layout, rows],
  );
  // A flat desktop list renders again only when what it renders changes with
  // the position: which slots hold rows (the top and the end of the list),
  // whether the selected row is in the window, and the end coming near. The
  // pool draws the rows at each new position itself (rowPool.ts). Other lists
  // render at each drawn position.
  useSelector(scroll.drawn, (s) => {
    if (layout || mobile) return s.top + "|" + s.height;
    const w = flatWindow(rows.length, s.top, s.height);
    const slotsHeld = w.last - w.first === slotCount(w, s.height, false) ? "all" : w.first + ":" + w.last;
    const active = selectedAt >= w.first && selectedAt < w.last;
    return s.height + "|" + slotsHeld + "|" + active + "|" + isNearEnd(rows.length, s.top, s.height, w.total);
  });
  const { top: scrollTop, height } = scroll.drawn.getState();
  const win = layout ? sectionWindow(layout, scrollTop, height) : flatWindow(rows.length, scrollTop, height);
  const nearEnd = isNearEnd(rows.length, scrollTop, height, win.total);
  const pinEl = useRef<HTMLDivElement>(null);
  const { store, logos } = useApp();
  const pool = useMemo(() => new RowPool(store, logos, scroll.drawn), [store, logos, scroll]);
  useEffect(() => pool.attach(), [pool]);
  useEffect(() => (p.listbox.current && !mobile ? pool.watchPointer(p.listbox.current) : undefined), [pool, p.listbox, mobile]);

  // What the engine needs between renders: which window a position draws,
  // and the page to ask for at the end.
  const latest = useRef(p);
  latest.current = p;
  useLayoutEffect(() => {
    const onNearEnd = () => {
      const q = latest.current;
      if (!q.search) scroll.askForMore(q.list, q.rows.length, q.loadMore);
    };
    if (layout) {
      const n = layout.items.length;
      scroll.setShape({
        rows: rows.length,
        total: layout.total,
        // The window's items and the pinned section; the pinned header's
        // offset within its section is written in the frame.
        windowAt: (top) => {
          const w = sectionWindow(layout, top, height);
          return w.first + ":" + w.last + ":" + (n && top > 0 ? (pinnedHeader(layout, top)?.section ?? "") : "");
        },
        onNearEnd,
        onFrame: (top) => {
          if (!mobile) pool.scrolled();
          const pin = pinnedHeader(layout, top);
          if (pin && pinEl.current) pinEl.current.style.transform = `translateY(${-pin.shift}px)`;
        },
      });
    } else {
      const n = rows.length;
      scroll.setShape({
        rows: n,
        total: n * ROW_HEIGHT,
        windowAt: (top, near) => Math.floor(Math.max(0, top) / ROW_HEIGHT) + (near ? "e" : ""),
        onNearEnd,
        onFrame: (top) => {
          if (!mobile) pool.scrolled();
          const w = flatWindow(n, top, height);
          latest.current.onRows?.(w.first, w.last);
        },
      });
    }
  });
  useEffect(() => {
    if (!layout) p.onRows?.(win.first, win.last);
  });
  useEffect(() => () => scroll.setShape(null), [scroll]);

  useEffect(() => {
    // Leaving the end makes the next arrival a new one. The latest position
    // decides: the drawn one may lag it by part of a row.
    if (!scroll.nearEnd()) scroll.leftEnd();
    else if (!p.search) scroll.askForMore(p.list, rows.length, p.loadMore);
  }, [scroll, nearEnd, rows.length, height, win.total, p.search, p.list, p.loadMore]);

  const chosen = new Set(p.multi);
  const activeRendered = selected && selectedAt >= win.first && selectedAt < win.last ? rowId(selected) : undefined;
  // Desktop: each slot keeps its elements and its place among its siblings;
  // an item keeps its slot while it stays in the window. The pool draws the
  // slots' messages after this render, and at each position after it.
  const slots = slotCount(win, height, !!layout);
  const source: PoolSource = { rows, layout, slots };
  const items = slotItems(source, win);
  const headers: ReactNode[] = [];
  // The phone's rows, keyed by message, stay in the window's order.
  const inOrder: ReactNode[] = [];
  const phoneRow = (key: MessageKey, top: number) => (
    <MessageRow
      key={key}
      messageKey={key}
      selected={key === selected}
      checked={chosen.has(key)}
      showAccount={p.showAccount}
      top={top}
      checkbox={p.checkboxMode}
      onClick={p.onRowClick}
      onCheck={p.onCheck}
      swipe={p.swipe}
      onLongPress={p.onLongPress}
      canCommit={p.canCommit}
      onSwipeAction={p.onSwipeAction}
    />
  );
  const header = (h: HeaderItem, top: number, key: string) => (
    <SectionHeader key={key} item={h} top={top} folders={p.folders} chosen={chosen} checkboxMode={p.checkboxMode} toggleSection={p.toggleSection} />
  );
  const place = (i: number, it: LayoutItem) => {
    if (it.kind === "header") {
      const node = header(it, it.top, "h" + (i % slots));
      if (mobile) inOrder.push(node);
      else headers.push(node);
    } else if (mobile) inOrder.push(phoneRow(it.key, it.top));
  };
  let pinned: ReactNode = null;
  if (layout) {
    for (let i = win.first; i < win.last; i++) place(i, layout.items[i]);
    // The latest position places the pinned header; the drawn one may lag it.
    const pin = pinnedHeader(layout, scroll.seenTop > 0 ? scroll.seenTop : scrollTop);
    if (pin) {
      const h = layout.items[layout.headers[pin.section]];
      if (h.kind === "header") {
        pinned = (
          <div ref={pinEl} className="list-pinned-header" style={{ transform: `translateY(${-pin.shift}px)` }}>
            {header(h, 0, "pinned")}
          </div>
        );
      }
    }
  } else if (mobile) {
    for (let i = win.first; i < win.last; i++) inOrder.push(phoneRow(rows[i], i * ROW_HEIGHT));
  }
  pool.handlers = { onRowClick: p.onRowClick, onRowPress: p.onRowPress, onCheck: p.onCheck, onStar: p.onStar };
  useLayoutEffect(() => {
    pool.set(mobile ? null : source, { selected, chosen, checkbox: p.checkboxMode, showAccount: p.showAccount });
  });
  const slotRows: ReactNode[] = [];
  const slotStars: ReactNode[] = [];
  if (!mobile) {
    // Only the slots holding a row exist (a short list, the top of the list,
    // a slot holding a section header).
    for (let i = 0; i < slots; i++) {
      if (!items[i]) continue;
      slotRows.push(<RowSlot key={i} slot={i} pool={pool} checkbox={p.checkboxMode} showAccount={p.showAccount} />);
      slotStars.push(<StarSlot key={i} slot={i} pool={pool} />);
    }
  }
  return (
    <>
      {pinned}
      <div
        ref={p.listbox}
        role="listbox"
        aria-label={layout ? "Search results by folder" : "Messages"}
        aria-multiselectable="true"
        aria-activedescendant={activeRendered}
        tabIndex={0}
        className="msg-listbox"
        data-message-list=""
        style={{ position: "relative", height: win.total }}
      >
        {mobile ? inOrder : slotRows}
        {headers}
      </div>
      {slotStars.length ? (
        <div className="list-stars" style={{ height: win.total }}>
          {slotStars}
        </div>
      ) : null}
    </>
  );
}
