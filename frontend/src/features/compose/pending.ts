// The text typed into a recipients field but not yet turned into chips, per
// sheet and field. It lives outside the field so that the sheet can commit
// it before it hides, saves, sends or is judged empty: hiding a sheet takes
// the field away without a blur.
import type { Address, ComposeRequest } from "../../generated/models";
import { commitText } from "./recipients";

export type RecipientField = "to" | "cc" | "bcc";
export const RECIPIENT_FIELDS: RecipientField[] = ["to", "cc", "bcc"];

export interface PendingInputs {
  get(sheetId: string, field: RecipientField): string;
  set(sheetId: string, field: RecipientField, text: string): void;
  clear(sheetId: string): void;
  any(sheetId: string): boolean;
  subscribe(fn: () => void): () => void;
  version(): number;
}

export function createPendingInputs(): PendingInputs {
  const texts = new Map<string, string>();
  const listeners = new Set<() => void>();
  let v = 0;
  const k = (id: string, f: RecipientField) => id + "\u0000" + f;
  const changed = () => {
    v++;
    for (const l of [...listeners]) l();
  };
  return {
    get: (id, f) => texts.get(k(id, f)) ?? "",
    set(id, f, text) {
      if ((texts.get(k(id, f)) ?? "") === text) return;
      if (text) texts.set(k(id, f), text);
      else texts.delete(k(id, f));
      changed();
    },
    clear(id) {
      let hit = false;
      for (const f of RECIPIENT_FIELDS) hit = texts.delete(k(id, f)) || hit;
      if (hit) changed();
    },
    any: (id) => RECIPIENT_FIELDS.some((f) => (texts.get(k(id, f)) ?? "").trim() !== ""),
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    version: () => v,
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
