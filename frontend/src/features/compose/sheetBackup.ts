// The open compose sheets kept in the program while they are edited (see
// page/keeper.ts): recipients (with the text typed but not yet a chip),
// subject, text and attachments, at most about a second old, and the sheets
// being sent with their send. When the page loads again after its web
// process ended, the copies are first set against what the composer knows
// of their requests (ComposeService.States) and against the send reports
// this page heard for no sheet: a sheet whose send was delivered, or that
// was discarded, stays closed; one whose send failed comes back with "Not
// sent: <message>" under a fresh request id; one still being sent comes back
// hidden, as sending, so that its last report shows or closes it. When the
// composer cannot be asked, a sheet that was being sent comes back hidden
// as sending too (it may have gone out), and the composer is asked again
// until it answers. The others come back as they were, with a notice, under
// a fresh request id that names the kept one. A sheet leaves the copy when
// it is sent, discarded or closed; the copy goes with the last sheet. The
// 30 s autosave to the server is separate and unchanged.
import { composeApi, newRequestId } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { ComposeRequest, ComposeState, SendProgress } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { createKeeper, pageRestarted, takeKept, type KeepApi } from "../../page/keeper";
import type { Sheet } from "./composer";
import { isSending, sendToastId, showSendFailed } from "./composer";
import { pendingOf, withPending, type PendingInputs } from "./pending";

export const SHEETS_KEY = "compose.sheets";
export const RESTORED_TOAST = "The interface restarted. The messages you were writing are back.";

interface KeptSheet {
  request: ComposeRequest;
  dirty: boolean;
  active: boolean;
  showCc?: boolean;
  showBcc?: boolean;
  // The send under way when the copy was made.
  progress?: SendProgress;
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

// The copy of the sheets now, those being sent with their send; empty
// without a sheet.
export function sheetsCopy(store: AppStore, pending: PendingInputs): string {
  const { sheets, active } = store.getState().compose;
  const out: string[] = [];
  for (const sh of Object.values(sheets) as Sheet[]) {
    const rest: Omit<KeptSheet, "request"> = {
      dirty: sh.dirty,
      active: active === sh.id && !sh.minimized,
      ...(sh.showCc ? { showCc: true } : {}),
      ...(sh.showBcc ? { showBcc: true } : {}),
      ...(isSending(sh) ? { progress: sh.progress } : {}),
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

// The last report ("done" or "failed") of sends this page heard while it
// had no sheet for them, by request id: the reports held while the page was
// down reach it before its sheets are back. At most MAX_UNCLAIMED.
const MAX_UNCLAIMED = 100;
const unclaimed = new WeakMap<AppStore, Map<string, SendProgress>>();

export function noteUnclaimedSend(store: AppStore, p: SendProgress): void {
  if (!p.requestId || (p.phase !== "done" && p.phase !== "failed")) return;
  let m = unclaimed.get(store);
  if (!m) unclaimed.set(store, (m = new Map()));
  m.delete(p.requestId);
  m.set(p.requestId, p);
  while (m.size > MAX_UNCLAIMED) m.delete(m.keys().next().value!);
}

function takeUnclaimed(store: AppStore, requestId: string): SendProgress | undefined {
  const m = unclaimed.get(store);
  const p = m?.get(requestId);
  if (p) m!.delete(requestId);
  return p;
}

export type StatesApi = Pick<typeof composeApi, "states">;

// How long one question to the composer may take, and the waits before it
// is asked again about sheets brought back as sending without its answer.
export const STATES_WAIT_MS = 10_000;
const ASK_AGAIN_MS = [2_000, 5_000, 15_000, 30_000];

// What became of each request, by request id; null when the composer could
// not be asked (an error, or no answer within `waitMs`).
async function statesOf(ids: string[], api: StatesApi, waitMs: number): Promise<Map<string, ComposeState> | null> {
  const unique = [...new Set(ids.filter((id) => !!id))];
  if (unique.length === 0) return new Map();
  const call = api.states(unique);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("no answer")), waitMs);
  });
  try {
    const states = await Promise.race([call, late]);
    return new Map(states.map((st) => [st.requestId, st]));
  } catch (e) {
    (call as Partial<{ cancel: () => void }>).cancel?.();
    console.warn("the kept sheets could not be checked", normalizeError(e).message);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// The send report a state stands for.
function reportOf(st: ComposeState, request: ComposeRequest, progress?: SendProgress): SendProgress {
  return {
    sendId: st.sendId ?? progress?.sendId ?? "",
    requestId: st.requestId,
    accountId: request.accountId,
    phase: st.state === "sent" ? "done" : st.state === "failed" ? "failed" : st.phase || progress?.phase || "sending",
    message: st.message ?? "",
    ...(st.code ? { code: st.code } : {}),
  };
}

function sentToast(store: AppStore, p: SendProgress): void {
  store.toast({ id: sendToastId(p.requestId), kind: "info", text: p.message ? "Sent · " + p.message : "Sent" });
}

function failedToast(store: AppStore, p: SendProgress): void {
  store.toast({ id: sendToastId(p.requestId), kind: "error", text: p.message ? "Send failed: " + p.message : "Send failed", sticky: true });
}

// A sheet the user edits again goes on under a fresh request id that names
// the kept one, so that whatever became of the kept one, the composer acts
// on its sends and saves (and takes the copies saved under the kept id for
// its own).
function goingOn(req: ComposeRequest): ComposeRequest {
  return { ...req, requestId: newRequestId(), replaces: [...(req.replaces ?? []), req.requestId] };
}

// Settles, by the composer's answer, the sheets brought back as sending
// without it that are still waiting (a report heard meanwhile settled the
// others): delivered or discarded ones close, failed ones show "Not sent",
// unknown ones go on as sheets; those still being sent wait for their report.
function settleWaiting(store: AppStore, ids: Set<string>, states: Map<string, ComposeState>): void {
  store.batch(() => {
    for (const sh of Object.values(store.getState().compose.sheets) as Sheet[]) {
      const rid = sh.request.requestId;
      const st = ids.has(rid) && isSending(sh) ? states.get(rid) : undefined;
      if (!st || st.state === "sending") continue;
      if (st.state === "sent") {
        store.closeSheet(sh.id);
        sentToast(store, reportOf(st, sh.request, sh.progress));
      } else if (st.state === "failed") {
        const p = reportOf(st, sh.request, sh.progress);
        showSendFailed(store, sh.id, p);
        failedToast(store, p);
      } else if (st.state === "discarded") {
        store.closeSheet(sh.id);
      } else {
        store.updateSheet(sh.id, { request: goingOn(sh.request), progress: undefined, dirty: true });
      }
    }
  });
}

// Asks the composer again, less and less often, about the sheets brought
// back as sending without its answer, until it answers or the returned
// function is called.
function askAgain(store: AppStore, ids: Set<string>, api: StatesApi, waitMs: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ask = (attempt: number) => {
    timer = setTimeout(async () => {
      const states = await statesOf([...ids], api, waitMs);
      if (stopped) return;
      if (states) settleWaiting(store, ids, states);
      else ask(attempt + 1);
    }, ASK_AGAIN_MS[Math.min(attempt, ASK_AGAIN_MS.length - 1)]);
  };
  ask(0);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

// Opens the kept sheets again (the one that was open stays open), each as
// what became of its request says (`states`: none known when null); their
// number. A sheet with the same request id that is open already is left.
export function restoreSheets(store: AppStore, kept: unknown, states: Map<string, ComposeState> | null = new Map()): number {
  const list = keptSheets(kept);
  if (list.length === 0) return 0;
  const have = new Set(Object.values(store.getState().compose.sheets).map((s) => s.request.requestId));
  let active: string | null = null;
  let opened = 0;
  store.batch(() => {
    const failed: [string, SendProgress][] = [];
    for (const k of list) {
      const rid = k.request.requestId;
      if (rid && have.has(rid)) continue;
      const st = rid ? states?.get(rid) : undefined;
      // A last report heard meanwhile is newer than any state.
      const heard = rid ? takeUnclaimed(store, rid) : undefined;
      let outcome: SendProgress | undefined = heard;
      if (!outcome && st && (st.state === "sent" || st.state === "failed")) outcome = reportOf(st, k.request, k.progress);
      if (outcome?.phase === "done") {
        sentToast(store, outcome);
        continue;
      }
      if (!outcome && st?.state === "discarded") continue;
      // Hidden while the composer says it is being sent, and, when it could
      // not be asked, while it was being sent when the copy was made: it
      // may have gone out, so it must not come back as a sheet to send again.
      const sending = outcome
        ? undefined
        : st?.state === "sending"
          ? reportOf(st, k.request, k.progress)
          : states === null && k.progress && rid
            ? k.progress
            : undefined;
      const request = sending || outcome || !rid ? k.request : goingOn(k.request);
      const id = store.openSheet(request);
      opened++;
      store.updateSheet(id, {
        dirty: !!k.dirty,
        minimized: true,
        ...(k.showCc ? { showCc: true } : {}),
        ...(k.showBcc ? { showBcc: true } : {}),
        ...(sending ? { progress: sending } : {}),
      });
      if (outcome) failed.push([id, outcome]);
      else if (k.active && !sending) active = id;
    }
    if (active) store.setActiveSheet(active);
    else store.setState({ compose: { ...store.getState().compose, active: null } });
    for (const [id, p] of failed) {
      showSendFailed(store, id, p);
      failedToast(store, p);
    }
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
  {
    api,
    compose = composeApi,
    delayMs,
    restarted = pageRestarted(),
  }: { api?: KeepApi; compose?: StatesApi; delayMs?: number; restarted?: boolean } = {},
): () => void {
  let stopped = false;
  let unsub: (() => void) | null = null;
  let stopAsking: (() => void) | null = null;
  const keeper = createKeeper({ key: SHEETS_KEY, read: () => sheetsCopy(store, pending), api, delayMs });
  void takeKept(SHEETS_KEY, restarted, api).then(async (kept) => {
    const list = keptSheets(kept);
    const ids = list.map((k) => k.request.requestId);
    const states = list.length ? await statesOf(ids, compose, STATES_WAIT_MS) : new Map<string, ComposeState>();
    if (stopped) return;
    restoreSheets(store, kept, states);
    if (states === null) {
      const waiting = new Set(list.filter((k) => k.progress && k.request.requestId).map((k) => k.request.requestId));
      if (waiting.size > 0) stopAsking = askAgain(store, waiting, compose, STATES_WAIT_MS);
    }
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
    stopAsking?.();
    keeper.stop();
  };
}
