// The message list's row elements, 64 px each: the fixed parts React
// renders; what a row shows of its message is written by rowPaint.ts.
// - RowSlot and StarSlot: the desktop's rows and stars, slots of the list's
//   window (rowPool.ts). Scrolling hands a slot other messages without a
//   render; nothing here may hold state of the message it shows.
// - MessageRow: the phone's row, one element per message (a swipe tray open
//   or closing belongs to it). It reads its own summary from the store, so a
//   change to one message redraws that row only.
import { memo, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { useApp, useAppState } from "../../page/context";
import { shallowEqual } from "../../store/createStore";
import { SwipeTray } from "./SwipeTray";
import { useRowGestures } from "../common/useRowGestures";
import { Icon } from "../../layout/Icon";
import type { MessageKey } from "../../store/keys";
import { DESKTOP_FACE, PHONE_FACE } from "./rowFace";
import { paintRow, rowChanged } from "./rowPaint";
import type { RowPool } from "./rowPool";
import { ROW_HEIGHT } from "./virtual";

const ROW_STYLE = { position: "absolute", left: 0, right: 0, height: ROW_HEIGHT } as const;
const DESKTOP_AVATAR = <span className="avatar" style={{ width: 36, height: 36, fontSize: 13 }} aria-hidden="true" />;
const PHONE_AVATAR = <span className="avatar" style={{ width: 40, height: 40, fontSize: 14 }} aria-hidden="true" />;
const DOT = <span className="row-unread-dot" />;
const STRIP = <span className="row-account-strip" />;

function RowCheck({ onCheck }: { onCheck: () => void }) {
  return <input type="checkbox" className="row-check" aria-label="Select message" onClick={(e) => e.stopPropagation()} onChange={onCheck} />;
}

export interface RowSlotProps {
  slot: number;
  pool: RowPool;
  checkbox: boolean;
  showAccount: boolean;
}

// A desktop row. Its own render comes only with a change of the parts it
// holds (the account strip, the checkbox); the pool then draws it whole.
export const RowSlot = memo(function RowSlot({ slot, pool, checkbox, showAccount }: RowSlotProps) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    pool.setRow(slot, el.current);
    return () => pool.setRow(slot, null);
  });
  return (
    <div
      ref={el}
      role="option"
      aria-selected="false"
      className="msg-row"
      style={ROW_STYLE}
      onClick={(e) => pool.click(slot, e)}
      onMouseDown={(e) => pool.press(slot, e)}
    >
      <div className="row-contents">
        {showAccount ? STRIP : null}
        {checkbox ? <RowCheck onCheck={() => pool.check(slot)} /> : null}
        {DOT}
        {DESKTOP_AVATAR}
        {DESKTOP_FACE}
      </div>
    </div>
  );
});

// Both pictures, the one for the flag shown by the sheet: a slot's star
// changes its message as the list scrolls, and this way nothing is mounted
// for it.
const STAR_ICONS = (
  <>
    <Icon name="star" className="row-star-empty" />
    <Icon name="starFilled" className="row-star-full" />
  </>
);

// The desktop row's star. It is a button of its own beside the row's option
// (a control inside an option would be hidden from assistive technology),
// laid over the place the row keeps for it; it flips that one message's flag
// and leaves the selection alone.
export const StarSlot = memo(function StarSlot({ slot, pool }: { slot: number; pool: RowPool }) {
  const el = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    pool.setStar(slot, el.current);
    return () => pool.setStar(slot, null);
  }, [slot, pool]);
  return (
    <button ref={el} type="button" className="row-star row-star-button" onClick={() => pool.star(slot)}>
      {STAR_ICONS}
    </button>
  );
});

export interface MessageRowProps {
  messageKey: MessageKey;
  selected: boolean;
  checked: boolean;
  showAccount: boolean;
  top: number;
  checkbox: boolean;
  onClick: (key: MessageKey, e: MouseEvent) => void;
  onCheck: (key: MessageKey) => void;
  // The swipe tray, the long press and the tray's actions.
  swipe?: boolean;
  onLongPress?: (key: MessageKey) => void;
  canCommit?: (key: MessageKey) => boolean;
  onSwipeAction?: (key: MessageKey, action: "move" | "archive" | "restore" | "delete") => void;
}

const NEVER = () => false;
const NOTHING = () => {};

// The phone's row.
export const MessageRow = memo(function MessageRow(p: MessageRowProps) {
  const { store, logos } = useApp();
  // What the row shows of the store: a change to any of it draws the row
  // again (the draw reads them from the store).
  const { m, role } = useAppState((s) => {
    const m = s.entities.get(p.messageKey);
    return { m, account: p.showAccount && m ? s.accounts[m.accountId] : undefined, role: m ? s.folders[m.folderId]?.role : undefined };
  }, shallowEqual);
  const [, setBroken] = useState(0);
  const rowEl = useRef<HTMLDivElement>(null);
  const bodyEl = useRef<HTMLDivElement>(null);
  const trayEl = useRef<HTMLDivElement>(null);
  const swipe = !!p.swipe && !!m;
  const act = p.onSwipeAction ?? NOTHING;
  const controller = useRowGestures({
    row: rowEl,
    body: bodyEl,
    tray: trayEl,
    messageKey: p.messageKey,
    swipe,
    canCommit: p.canCommit ?? NEVER,
    onCommit: (k) => act(k, "delete"),
    onLongPress: p.onLongPress,
  });
  // The parts this render holds (strip, checkbox, tray) may be new.
  const parts = (p.showAccount ? 1 : 0) + (p.checkbox ? 2 : 0) + (swipe ? 4 : 0);
  useLayoutEffect(() => {
    if (rowEl.current) rowChanged(rowEl.current);
  }, [parts]);
  useLayoutEffect(() => {
    if (!rowEl.current) return;
    const look = { top: p.top, selected: p.selected, checked: p.checked, hovered: false, checkbox: p.checkbox, showAccount: p.showAccount, swipe };
    paintRow(rowEl.current, p.messageKey, store.getState(), look, logos, () => setBroken((n) => n + 1));
  });
  if (!m) return null;
  return (
    <div ref={rowEl} role="option" style={ROW_STYLE} onClick={(e) => p.onClick(p.messageKey, e)}>
      {swipe ? (
        <SwipeTray
          ref={trayEl}
          inTrash={!!p.swipe && role === "trash"}
          onAction={(action) => {
            const c = controller.current;
            const key = c?.trayKey ?? p.messageKey;
            c?.close();
            act(key, action);
          }}
        />
      ) : null}
      <div className={swipe ? "row-body" : "row-contents"} ref={bodyEl}>
        {p.showAccount ? STRIP : null}
        {p.checkbox ? <RowCheck onCheck={() => p.onCheck(p.messageKey)} /> : null}
        {DOT}
        {PHONE_AVATAR}
        {PHONE_FACE}
      </div>
    </div>
  );
});
