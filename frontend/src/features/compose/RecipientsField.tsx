// A recipients field: chips for the committed addresses and an input whose
// text is committed on a separator, Enter, Tab, a paste of a list, or blur.
// The typed text is kept in the sheet's pending inputs, so that the sheet
// can commit it when it hides, saves or sends.
import { useRef, type ClipboardEvent, type KeyboardEvent, type ReactNode } from "react";
import type { Address } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { tooltip } from "../../lib/format";
import { useSelector } from "../../store/createStore";
import { pendingText, type PendingInputs, type RecipientField } from "./pending";
import { commitText, formatAddress, isValidAddress, pastedText, splitTyped } from "./recipients";

export interface RecipientsFieldProps {
  sheetId: string;
  field: RecipientField;
  label: string;
  list: Address[];
  onChange: (list: Address[]) => void;
  error?: string;
  autoFocus?: boolean;
  pending: PendingInputs;
  trailing?: ReactNode;
}

export function RecipientsField({ sheetId, field, label, list, onChange, error, autoFocus, pending, trailing }: RecipientsFieldProps) {
  const text = useSelector(pending, (s) => pendingText(s, sheetId, field));
  const input = useRef<HTMLInputElement>(null);
  const setText = (t: string) => pending.set(sheetId, field, t);
  const commit = (t: string, rest = "") => {
    const next = commitText(list, t);
    setText(rest);
    if (next !== list) onChange(next);
    return next;
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const mod = e.metaKey || e.ctrlKey;
    if (e.key === "Enter") {
      if (text.trim()) commit(text);
      // Cmd or Ctrl+Enter goes on to the sheet, which sends.
      if (mod) return;
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (e.key === "Tab" && text.trim()) {
      commit(text);
      e.preventDefault();
      return;
    }
    if (e.key === "Backspace" && text === "" && list.length > 0) {
      e.preventDefault();
      onChange(list.slice(0, -1));
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    const all = pastedText(text, pasted);
    if (all === null) return;
    e.preventDefault();
    commit(all);
  };
  const editChip = (a: Address) => {
    const base = text.trim() ? commitText(list, text) : list;
    onChange(base.filter((x) => x !== a));
    setText(formatAddress(a));
    input.current?.focus();
  };
  const id = `rcpt-${sheetId}-${field}`;
  return (
    <div className={"compose-row recipients" + (error ? " has-error" : "")}>
      <label htmlFor={id} className="compose-label">
        {label}
      </label>
      <div className="chips" onClick={() => input.current?.focus()}>
        {list.map((a) => {
          const valid = isValidAddress(a.address);
          return (
            <span
              key={a.address}
              className={"chip" + (valid ? "" : " invalid")}
              title={tooltip(valid ? formatAddress(a) : "Not a valid address: " + a.address)}
            >
              <button type="button" className="chip-text" onClick={(e) => (e.stopPropagation(), editChip(a))}>
                {a.name || a.address}
              </button>
              <button
                type="button"
                className="chip-remove"
                aria-label={"Remove " + a.address}
                onClick={(e) => {
                  e.stopPropagation();
                  onChange(list.filter((x) => x !== a));
                }}
              >
                <Icon name="close" size={12} />
              </button>
            </span>
          );
        })}
        <input
          id={id}
          ref={input}
          className="chip-input"
          value={text}
          autoFocus={autoFocus}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => {
            const v = e.target.value;
            const split = splitTyped(v);
            if (split) commit(split.commit, split.rest);
            else setText(v);
          }}
          onKeyDown={onKey}
          onPaste={onPaste}
          onBlur={() => {
            if (text.trim()) commit(text);
          }}
        />
      </div>
      {trailing}
      {error ? <p className="field-error compose-field-error">{error}</p> : null}
    </div>
  );
}
