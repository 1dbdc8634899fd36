// The desktop's selection bar over the list: the select-all box (or the
// count of the chosen messages) and the actions on them, drawn from the
// message actions' table; and the select-all box itself, which the phone
// shows in a bar of its own.
import { useEffect, useRef } from "react";
import { useApp, useAppState } from "../../page/context";
import { countPhrase } from "../../lib/format";
import { Icon } from "../../layout/Icon";
import { parseMessageKey, type MessageKey } from "../../store/keys";
import { drawActions } from "../actions/messageActions";
import { MovePicker, type MovePickerHost } from "../actions/MovePicker";
import { useActionEnv } from "../actions/useActionEnv";
import { selectAllText } from "./texts";

export function SelectAll({ rows, multi, onAll }: { rows: MessageKey[]; multi: MessageKey[]; onAll: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const chosen = new Set(multi);
  const n = rows.filter((k) => chosen.has(k)).length;
  const all = rows.length > 0 && n === rows.length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = n > 0 && !all;
  }, [n, all]);
  return (
    <label className="select-all">
      <input ref={ref} type="checkbox" checked={all} title={all ? "Unselect all" : "Select all"} onChange={onAll} />
      <span>{selectAllText(rows.length, n)}</span>
    </label>
  );
}

export function SelectionBar({
  rows,
  multi,
  checkboxMode,
  picker,
  onAll,
}: {
  rows: MessageKey[];
  multi: MessageKey[];
  checkboxMode: boolean;
  // (the list's, which outlives the bar)
  picker: MovePickerHost;
  onAll: () => void;
}) {
  const { actions } = useApp();
  const env = useActionEnv(() => picker.open());
  const allInTrash = useAppState(
    (s) => multi.length > 0 && multi.every((k) => s.folders[parseMessageKey(k).folderId]?.role === "trash"),
  );
  const target = { keys: multi, live: () => actions.selectionKeys(), inTrash: allInTrash };
  return (
    <div className="list-note selection-bar">
      {checkboxMode ? <SelectAll rows={rows} multi={multi} onAll={onAll} /> : <span>{countPhrase(multi.length, "message")} selected</span>}
      {multi.length > 0 ? (
        <div className="selection-actions">
          {drawActions("listSelection", target, env).map((a) => {
            if (a === "-") return null;
            if (a.id !== "move") {
              return (
                <button key={a.id} type="button" className="btn" onClick={a.run}>
                  {a.label}
                </button>
              );
            }
            return (
              <span key={a.id} className="move-host">
                <button type="button" className="btn" title={a.title} disabled={a.disabled} onClick={a.run}>
                  <Icon name={a.icon} />
                  {" " + a.label}
                </button>
                {picker.shown && !a.disabled ? <MovePicker keys={multi} /> : null}
              </span>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}
