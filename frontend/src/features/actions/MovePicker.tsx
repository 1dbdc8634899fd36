// The folder picker of a move: filter by typing, Enter takes the first.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp, useAppState } from "../../page/context";
import { Icon } from "../../layout/Icon";
import { focusHolder, messageListFocus, restoreFocus } from "../common/focusBack";
import type { MessageKey } from "../../store/keys";
import { folderDisplayName, roleIcon } from "../folders/tree";
import "./actions.css";

// Several places host a move picker (the list's toolbar, the reader's toolbar
// and its multi-selection view); the store only says that a picker is open.
// Each host shows it only when it was the one that opened it.
export type MovePickerHost = { shown: boolean; open: () => void };

export function useMovePickerHost(): MovePickerHost {
  const { actions } = useApp();
  const open = useAppState((s) => s.dialogs.movePicker);
  const [mine, setMine] = useState(false);
  useEffect(() => {
    if (!open) setMine(false);
  }, [open]);
  return {
    shown: open && mine,
    open: () => {
      setMine(true);
      actions.openMovePicker();
    },
  };
}

export function MovePicker({ keys, phone = false }: { keys: MessageKey[]; phone?: boolean }) {
  const { actions } = useApp();
  // The targets are read from the store on each render; these subscriptions
  // render again when a folder is added, renamed or removed while it is open.
  useAppState((s) => s.folders);
  useAppState((s) => s.foldersByAccount);
  const targets = actions.moveTargets(keys);
  const [filter, setFilter] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  // What held the focus as the picker opened (its "Move to…" button), read
  // on the first render, before the picker's input takes it.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = focusHolder();
  // Closing (a move, Escape) gives the focus back there, or to the list when
  // it went with the moved messages.
  useLayoutEffect(() => {
    const el = root.current!;
    return () => restoreFocus(el, () => [opener.current, messageListFocus()]);
  }, []);

  useEffect(() => {
    setFilter("");
    const t = phone ? 0 : window.setTimeout(() => input.current?.focus(), 0);
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) actions.closeMovePicker();
    };
    document.addEventListener("pointerdown", outside, true);
    return () => {
      if (t) clearTimeout(t);
      document.removeEventListener("pointerdown", outside, true);
    };
  }, [actions, phone]);

  const needle = filter.trim().toLowerCase();
  const shown = needle
    ? targets.filter((f) => f.name.toLowerCase().includes(needle) || folderDisplayName(f).toLowerCase().includes(needle))
    : targets;

  return (
    <div ref={root} className="move-picker" role="dialog" aria-label="Move to folder">
      <input
        ref={input}
        className="move-filter"
        placeholder="Move to…"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            actions.closeMovePicker();
          } else if (e.key === "Enter") {
            e.preventDefault();
            if (shown[0]) void actions.move(keys, shown[0].id);
          }
        }}
      />
      <ul className="move-targets">
        {shown.length === 0 ? <li className="muted">No folders</li> : null}
        {shown.map((f) => {
          const name = folderDisplayName(f);
          return (
            <li key={f.id}>
              <button type="button" className="move-target" onClick={() => void actions.move(keys, f.id)}>
                <Icon name={roleIcon(f.role)} />
                <span>{name}</span>
                {name !== f.name ? <span className="muted">{f.name}</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
