// One row of the message list, 64 px. It reads its own summary from the
// store, so a change to one message redraws that row only. On the desktop a
// row element is a slot of the list's window: scrolling hands it another
// message, so nothing in it may hold state of the message it showed before.
import { memo, useRef, type MouseEvent } from "react";
import { useAppState } from "../../app/context";
import { shallowEqual } from "../../store/createStore";
import { SwipeTray } from "../phone/SwipeTray";
import { useRowGestures } from "../phone/useRowGestures";
import { displayName, tooltip } from "../../lib/format";
import { Icon } from "../../layout/Icon";
import type { MessageKey } from "../../store/keys";
import { SenderAvatar } from "../common/SenderAvatar";
import { rowDate } from "./rowDate";
import { rowId, ROW_HEIGHT } from "./virtual";

// Render counts per key, read by the component tests.
export const rowRenders = new Map<MessageKey, number>();

export interface MessageRowProps {
  messageKey: MessageKey;
  selected: boolean;
  checked: boolean;
  showAccount: boolean;
  top: number;
  phone: boolean;
  checkbox: boolean;
  onClick: (key: MessageKey, e: MouseEvent) => void;
  // Desktop: the press of a mouse button on the row.
  onPress?: (key: MessageKey, e: MouseEvent) => void;
  onCheck: (key: MessageKey) => void;
  // Phone only: the swipe tray, the long press and the tray's actions.
  swipe?: boolean;
  onLongPress?: (key: MessageKey) => void;
  canCommit?: (key: MessageKey) => boolean;
  onSwipeAction?: (key: MessageKey, action: "move" | "archive" | "restore" | "delete") => void;
}

const NEVER = () => false;
const NOTHING = () => {};

export const MessageRow = memo(function MessageRow(p: MessageRowProps) {
  // One read of the store for all the row shows (a row is drawn often).
  const { m, account, junk, inTrash } = useAppState((s) => {
    const m = s.entities.get(p.messageKey);
    const role = m ? s.folders[m.folderId]?.role : undefined;
    return {
      m,
      account: p.showAccount && m ? s.accounts[m.accountId] : undefined,
      junk: role === "junk",
      inTrash: !!p.swipe && role === "trash",
    };
  }, shallowEqual);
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
    onLongPress: p.phone ? p.onLongPress : undefined,
  });
  if (import.meta.env?.MODE === "test") rowRenders.set(p.messageKey, (rowRenders.get(p.messageKey) ?? 0) + 1);
  if (!m) return null;
  const cls =
    "msg-row" +
    (p.selected ? " selected" : "") +
    (p.checked ? " checked" : "") +
    (!m.seen ? " unread" : "") +
    (m.pending ? " pending" : "") +
    (swipe ? " swipeable" : "");
  const ariaSelected = p.checkbox ? p.checked : p.selected;
  return (
    <div
      ref={rowEl}
      id={rowId(p.messageKey)}
      role="option"
      aria-selected={ariaSelected}
      className={cls}
      style={{ position: "absolute", top: p.top, left: 0, right: 0, height: ROW_HEIGHT }}
      title={p.showAccount ? tooltip(account?.name || undefined) : undefined}
      onClick={(e) => p.onClick(p.messageKey, e)}
      onMouseDown={p.onPress ? (e) => p.onPress!(p.messageKey, e) : undefined}
    >
      {swipe ? (
        <SwipeTray
          ref={trayEl}
          inTrash={inTrash}
          onAction={(action) => {
            const c = controller.current;
            const key = c?.trayKey ?? p.messageKey;
            c?.close();
            act(key, action);
          }}
        />
      ) : null}
      <div className={swipe ? "row-body" : "row-contents"} ref={bodyEl}>
      {p.showAccount ? (
        <span className="row-account-strip" style={{ background: account?.color || "var(--border-strong)" }} />
      ) : null}
      {p.checkbox ? (
        <input
          type="checkbox"
          className="row-check"
          checked={p.checked}
          aria-label="Select message"
          onClick={(e) => e.stopPropagation()}
          onChange={() => p.onCheck(p.messageKey)}
        />
      ) : null}
      <span className={"row-unread-dot" + (!m.seen ? " lit" : "")} />
      {/* The slot's avatar stays; a new sender only changes what it shows. */}
      <SenderAvatar sender={m.from} size={p.phone ? 40 : 36} enabled={!junk} />
      <div className="row-main">
        <div className="row-line1">
          <span className="row-sender">{m.draft ? <em className="draft-mark">Draft</em> : displayName(m.from)}</span>
          <span className="row-date">{rowDate(m)}</span>
        </div>
        <div className="row-line2">
          <span className="row-subject">{m.subject || "(no subject)"}</span>
          {m.answered ? <Icon name="reply" title="Replied" /> : null}
          {m.forwarded ? <Icon name="forward" title="Forwarded" /> : null}
          {m.hasAttachments ? <Icon name="attachment" title="Has attachments" /> : null}
        </div>
        <div className="row-line3">
          <span className="row-snippet">{m.snippet}</span>
          {p.phone ? (
            m.flagged ? (
              <span className="row-star on" role="img" aria-label="Starred">
                <Icon name="starFilled" />
              </span>
            ) : null
          ) : (
            <span className="row-star-slot" />
          )}
        </div>
      </div>
      </div>
    </div>
  );
});

// Where the star button lies over its row: the place the row keeps for it at
// the end of its last line.
export const STAR_TOP = 41;

// The desktop row's star. It is a button of its own beside the row's option
// (a control inside an option would be hidden from assistive technology),
// laid over the place the row keeps for it; it flips that one message's flag
// and leaves the selection alone.
export const RowStar = memo(function RowStar({ messageKey, top, onStar }: { messageKey: MessageKey; top: number; onStar: (key: MessageKey) => void }) {
  const m = useAppState((s) => s.entities.get(messageKey));
  if (!m) return null;
  return (
    <button
      type="button"
      className={"row-star row-star-button" + (m.flagged ? " on" : "")}
      style={{ top: top + STAR_TOP }}
      aria-label={m.flagged ? "Unstar" : "Star"}
      aria-pressed={m.flagged}
      onClick={() => onStar(messageKey)}
    >
      <Icon name={m.flagged ? "starFilled" : "star"} />
    </button>
  );
});
