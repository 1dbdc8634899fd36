// The text typed into a recipients field but not yet turned into chips, per
// sheet and field. It lives outside the field so that the sheet can commit
// it before it hides, saves, sends or is judged empty: hiding a sheet takes
// the field away without a blur.
import type { Address, ComposeRequest } from "../../generated/models";
import { createStore, type Readable } from "../../store/createStore";
import { commitText } from "./recipients";

export type RecipientField = "to" | "cc" | "bcc";
export const RECIPIENT_FIELDS: RecipientField[] = ["to", "cc", "bcc"];

// The typed texts by sheet and field; only fields holding text have an entry.
export interface PendingState {
  texts: ReadonlyMap<string, string>;
}

export interface PendingInputs extends Readable<PendingState> {
  get(sheetId: string, field: RecipientField): string;
  set(sheetId: string, field: RecipientField, text: string): void;
  clear(sheetId: string): void;
  any(sheetId: string): boolean;
}

const fieldKey = (id: string, f: RecipientField) => id + "\u0000" + f;

export function pendingText(s: PendingState, sheetId: string, field: RecipientField): string {
  return s.texts.get(fieldKey(sheetId, field)) ?? "";
}

export function createPendingInputs(): PendingInputs {
  const store = createStore<PendingState>({ texts: new Map() });
  const get = (id: string, f: RecipientField) => pendingText(store.getState(), id, f);
  return {
    getState: store.getState,
    subscribe: store.subscribe,
    get,
    set(id, f, text) {
      if (get(id, f) === text) return;
      const texts = new Map(store.getState().texts);
      if (text) texts.set(fieldKey(id, f), text);
      else texts.delete(fieldKey(id, f));
      store.setState({ texts });
    },
    clear(id) {
      const was = store.getState().texts;
      if (!RECIPIENT_FIELDS.some((f) => was.has(fieldKey(id, f)))) return;
      const texts = new Map(was);
      for (const f of RECIPIENT_FIELDS) texts.delete(fieldKey(id, f));
      store.setState({ texts });
    },
    any: (id) => RECIPIENT_FIELDS.some((f) => get(id, f).trim() !== ""),
  };
}

// The request with each field's typed text added as addresses; the same
// object when nothing new comes of it.
export function withPending(req: ComposeRequest, texts: Partial<Record<RecipientField, string>>): ComposeRequest {
  let out = req;
  for (const f of RECIPIENT_FIELDS) {
    const t = texts[f];
    if (!t || !t.trim()) continue;
    const list: Address[] = commitText(req[f] ?? [], t);
    if (list !== (req[f] ?? [])) out = { ...out, [f]: list };
  }
  return out;
}

export function pendingOf(p: PendingInputs, sheetId: string): Partial<Record<RecipientField, string>> {
  return { to: p.get(sheetId, "to"), cc: p.get(sheetId, "cc"), bcc: p.get(sheetId, "bcc") };
}
