// The open compose sheets kept in the program while they are edited (see
// app/keeper.ts): recipients (with the text typed but not yet a chip),
// subject, text and attachments, at most about a second old. When the page
// loads again after its web process ended, the sheets come back as they
// were, with a notice. A sheet leaves the copy when it is sent, discarded or
// closed; the copy goes with the last sheet. The 30 s autosave to the server
// is separate and unchanged.
import type { ComposeRequest } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { createKeeper, pageRestarted, takeKept, type KeepApi } from "../../app/keeper";
import type { Sheet } from "./composer";
import { isSending } from "./composer";
import { pendingOf, withPending, type PendingInputs } from "./pending";

export const SHEETS_KEY = "compose.sheets";
export const RESTORED_TOAST = "The interface restarted. The messages you were writing are back.";

interface KeptSheet {
  request: ComposeRequest;
  dirty: boolean;
  active: boolean;
  showCc?: boolean;
  showBcc?: boolean;
}

// Each request's JSON text, made once per request object: a write while one
// sheet is typed into makes that sheet's text only.
const requestText = new WeakMap<ComposeRequest, string>();
function textOf(req: ComposeRequest): string {
  let t = requestText.get(req);
  if (t === undefined) {
    t = JSON.stringify(req);
    requestText.set(req, t);
  }
  return t;
}

// The copy of the sheets now: every sheet that is not being sent; empty
// without one.
export function sheetsCopy(store: AppStore, pending: PendingInputs): string {
  const { sheets, active } = store.getState().compose;
  const out: string[] = [];
  for (const sh of Object.values(sheets) as Sheet[]) {
    if (isSending(sh)) continue;
    const rest: Omit<KeptSheet, "request"> = {
      dirty: sh.dirty,
      active: active === sh.id && !sh.minimized,
      ...(sh.showCc ? { showCc: true } : {}),
      ...(sh.showBcc ? { showBcc: true } : {}),
    };
    out.push('{"request":' + textOf(withPending(sh.request, pendingOf(pending, sh.id))) + "," + JSON.stringify(rest).slice(1));
  }
  return out.length ? '{"v":1,"sheets":[' + out.join(",") + "]}" : "";
}

function keptSheets(v: unknown): KeptSheet[] {
  if (!v || typeof v !== "object") return [];
  const list = (v as { sheets?: unknown }).sheets;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (s): s is KeptSheet => !!s && typeof s === "object" && !!(s as KeptSheet).request && typeof (s as KeptSheet).request === "object",
  );
}

// Opens the kept sheets again (the one that was open stays open); their
// number. A sheet with the same request id that is open already is left.
export function restoreSheets(store: AppStore, kept: unknown): number {
  const list = keptSheets(kept);
  if (list.length === 0) return 0;
  const have = new Set(Object.values(store.getState().compose.sheets).map((s) => s.request.requestId));
  let active: string | null = null;
  let opened = 0;
  store.batch(() => {
    for (const k of list) {
      if (k.request.requestId && have.has(k.request.requestId)) continue;
      const id = store.openSheet(k.request);
      opened++;
      store.updateSheet(id, {
        dirty: !!k.dirty,
        minimized: true,
        ...(k.showCc ? { showCc: true } : {}),
        ...(k.showBcc ? { showBcc: true } : {}),
      });
      if (k.active) active = id;
    }
    if (active) store.setActiveSheet(active);
    else store.setState({ compose: { ...store.getState().compose, active: null } });
    if (opened) store.toast({ kind: "info", text: RESTORED_TOAST, sticky: true });
  });
  return opened;
}

// Brings back what was kept when the page restarts, then keeps the sheets
// while they change. Nothing is written before the kept copy has been read,
// so that a sheet opened meanwhile cannot replace it.
export function keepSheets(
  store: AppStore,
  pending: PendingInputs,
  { api, delayMs, restarted = pageRestarted() }: { api?: KeepApi; delayMs?: number; restarted?: boolean } = {},
): () => void {
  let stopped = false;
  let unsub: (() => void) | null = null;
  const keeper = createKeeper({ key: SHEETS_KEY, read: () => sheetsCopy(store, pending), api, delayMs });
  void takeKept(SHEETS_KEY, restarted, api).then((kept) => {
    if (stopped) return;
    restoreSheets(store, kept);
    let sheets = store.getState().compose;
    let typed = pending.getState();
    const check = () => {
      const now = store.getState().compose;
      const texts = pending.getState();
      if (now === sheets && texts === typed) return;
      sheets = now;
      typed = texts;
      keeper.changed();
    };
    const a = store.subscribe(check);
    const b = pending.subscribe(check);
    unsub = () => {
      a();
      b();
    };
    // Sheets opened while the copy was read are kept too (restored ones are kept already).
    if (Object.keys(sheets.sheets).length > 0) keeper.changed();
  });
  return () => {
    stopped = true;
    unsub?.();
    keeper.stop();
  };
}
