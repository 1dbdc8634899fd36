// What the list's rows do when used: the press and click that select (a
// range with Shift, one more with Ctrl or Cmd, checking in select mode), the
// star and the checkbox, and on the phone the long press, the far swipe and
// the swipe tray's actions (drawn from the message actions' table).
import { useCallback, useMemo, useRef, type MouseEvent, type RefObject } from "react";
import type { AppStore } from "../../store/appStore";
import { listKey, parseMessageKey, type MessageKey } from "../../store/keys";
import type { MailActions } from "../actions/mailActions";
import { actionEnv, runAction } from "../actions/messageActions";
import { setMoveKeys } from "../actions/moveTarget";
import type { DraftOpener } from "../compose/openDraft";

export function useRowHandlers(
  store: AppStore,
  actions: MailActions,
  mobile: boolean,
  listbox: RefObject<HTMLDivElement>,
  openDraft?: DraftOpener,
) {
  // On the desktop a row acts at the press of the primary button, not at
  // its release: the message starts to load and shows a press earlier. The
  // click that follows the press is then the same act and does nothing; a
  // click without a press (assistive technology, scripts) acts on its own.
  const pressed = useRef<MessageKey | null>(null);
  const act = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      const s = store.getState();
      const shown = s.view.search ? s.view.search.keys : (s.lists[listKey(s.view.query)]?.keys ?? []);
      if (mobile) {
        if (s.view.multi.length > 0 || (s.view.search && s.view.selectMode)) actions.toggleMulti(key);
        else store.select(key);
        return;
      }
      // (Focusing brings the page's style up to date: only when it moves.)
      if (listbox.current && document.activeElement !== listbox.current) listbox.current.focus({ preventScroll: true });
      const toggle = e.metaKey || e.ctrlKey;
      // One notification of the store for the whole act.
      store.batch(() => {
        let inSelect = !!s.view.search && s.view.selectMode;
        if (s.view.search && !s.view.selectMode && (e.shiftKey || toggle)) {
          store.setSelectMode(true);
          inSelect = true;
        }
        if (e.shiftKey) {
          actions.rangeSelect(key, shown);
          if (!store.getState().view.selected) store.select(key);
        } else if (toggle || inSelect) {
          actions.toggleMulti(key);
        } else {
          actions.clearMulti();
          store.select(key);
        }
      });
    },
    [store, actions, mobile, listbox],
  );
  const onRowPress = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      pressed.current = null;
      if (mobile || e.button !== 0 || (e.target as Element | null)?.closest?.(".row-check")) return;
      // Keeps the text selection from following a shift-press.
      if (e.shiftKey) e.preventDefault();
      pressed.current = key;
      act(key, e);
    },
    [act, mobile],
  );
  const onRowClick = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      const done = pressed.current === key && e.detail > 0;
      pressed.current = null;
      if (!done) act(key, e);
    },
    [act],
  );
  const onStar = useCallback(
    (key: MessageKey) => {
      const m = store.getState().entities.get(key);
      if (m) void actions.setFlagged([key], !m.flagged);
    },
    [store, actions],
  );
  const onCheck = useCallback((key: MessageKey) => actions.toggleMulti(key), [actions]);

  // --- phone gestures ---
  const onLongPress = useCallback(
    (key: MessageKey) => {
      const s = store.getState();
      if (s.view.search && !s.view.selectMode) store.setSelectMode(true);
      actions.toggleMulti(key);
    },
    [store, actions],
  );
  // A far swipe deletes unless the row's own folder is Trash.
  const canCommit = useCallback(
    (key: MessageKey) => store.getState().folders[parseMessageKey(key).folderId]?.role !== "trash",
    [store],
  );
  // The tray's move opens the phone's picker for its row.
  const env = useMemo(
    () => ({
      ...actionEnv(store, actions, openDraft),
      openMove: (keys: MessageKey[]) => {
        setMoveKeys(keys);
        store.setMovePicker(true);
      },
    }),
    [store, actions, openDraft],
  );
  const onSwipeAction = useCallback(
    (key: MessageKey, action: "move" | "archive" | "restore" | "delete") => {
      const inTrash = store.getState().folders[parseMessageKey(key).folderId]?.role === "trash";
      runAction("tray", action, { keys: [key], inTrash }, env);
    },
    [store, env],
  );
  return { onRowPress, onRowClick, onStar, onCheck, onLongPress, canCommit, onSwipeAction };
}
