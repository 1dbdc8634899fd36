// The compose sheets' controller: validation, sending and its retry, draft
// saves (manual and every 30 s), minimising and discarding. Sheets live in
// the store; what a sheet shows beyond its request (field errors, the
// banner, the busy marks) is kept on the sheet record too. Discarding a
// sheet removes what it saved: the draft it continues and every copy its
// saves left, also one whose save was still out.
import { composeApi, newRequestId } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { ComposeRequest, SendHandle, SendProgress } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { ComposeSheet } from "../../store/state";
import { onBeforeQuit } from "./beforeQuit";
import { createPendingInputs, pendingOf, RECIPIENT_FIELDS, withPending, type PendingInputs } from "./pending";
import { isValidAddress } from "./recipients";

export const AUTOSAVE_MS = 30_000;
export const ATTACHMENT_WARN_BYTES = 52_428_800;

export type FormField = "from" | "to" | "cc" | "bcc" | "subject" | "attachments";
export type FieldErrors = Partial<Record<FormField, string>>;

// What the sheet record carries beside the store's own fields.
export interface SheetUi {
  fieldErrors?: FieldErrors;
  banner?: string;
  starting?: boolean;
  saving?: boolean;
  confirmDiscard?: boolean;
}

export type Sheet = ComposeSheet & SheetUi;

export function sheetTitle(req: ComposeRequest): string {
  const s = req.subject.trim();
  if (s) return s;
  if (req.mode === "reply" || req.mode === "replyAll") return "Reply";
  if (req.mode === "forward") return "Forward";
  return "New message";
}

export function isSending(sheet: Sheet): boolean {
  return !!sheet.progress && sheet.progress.phase !== "failed";
}

export function sendFailed(sheet: Sheet): boolean {
  return sheet.progress?.phase === "failed";
}

export function isEmptyRequest(req: ComposeRequest): boolean {
  return (
    (req.to ?? []).length === 0 &&
    (req.cc ?? []).length === 0 &&
    (req.bcc ?? []).length === 0 &&
    !req.subject.trim() &&
    !req.text.trim() &&
    (req.attachments ?? []).length === 0
  );
}

export function validate(req: ComposeRequest): FieldErrors {
  const out: FieldErrors = {};
  if (!req.accountId) out.from = "Choose the account to send from";
  const all = [...(req.to ?? []), ...(req.cc ?? []), ...(req.bcc ?? [])];
  if (all.length === 0) out.to = "Add at least one recipient";
  for (const f of RECIPIENT_FIELDS) {
    const bad = (req[f] ?? []).find((a) => !isValidAddress(a.address));
    if (bad) out[f] = "Not a valid address: " + bad.address;
  }
  return out;
}

// The form field a backend error names, or null for the banner.
export function formFieldOf(field: string | undefined): FormField | null {
  if (!field) return null;
  const f = field.toLowerCase();
  if (f === "from" || f === "accountid") return "from";
  for (const name of ["to", "cc", "bcc", "subject", "attachments"] as const) {
    if (f === name || f.startsWith(name + "[") || f.startsWith(name + ".")) return name;
  }
  return null;
}

export function sendToastId(requestId: string): string {
  return "send-" + requestId;
}

// A failed send brings its sheet back, active, with "Not sent: <message>".
// The composer counts the failed request id as sent: sending it again
// answers with this failure. The sheet goes on under a fresh id (Retry
// sends under it), and it now holds the only copy of the message, so it is
// dirty.
export function showSendFailed(store: AppStore, id: string, p: SendProgress): void {
  const sheet = store.getState().compose.sheets[id];
  if (!sheet) return;
  store.updateSheet(id, {
    progress: p,
    error: { code: p.code || "internal", message: p.message || "Send failed", retryable: true, accountId: p.accountId },
    request: { ...sheet.request, requestId: newRequestId() },
    dirty: true,
  });
  store.setActiveSheet(id);
}

// After a failed send the sheet goes on under a fresh request id (the
// composer never sends a failed id again). The request then names the
// failed id, so that the copies autosaved under it count as its own: its
// next save replaces them and its delivery removes them.
function naming(req: ComposeRequest, failed: string | null): ComposeRequest {
  const earlier = req.replaces ?? [];
  if (!failed || failed === req.requestId || earlier.includes(failed)) return req;
  return { ...req, replaces: [...earlier, failed] };
}

const failedId = (sh: Sheet): string | null => (sendFailed(sh) ? sh.progress!.requestId : null);

export interface ComposeDeps {
  store: AppStore;
  api?: Pick<typeof composeApi, "send" | "saveDraft" | "discard">;
  pending?: PendingInputs;
  log?: (text: string, message: string) => void;
}

export interface Composer {
  pending: PendingInputs;
  sheet(id: string): Sheet | undefined;
  edit(id: string, patch: Partial<ComposeRequest>, fields?: FormField[]): void;
  commitPending(id: string): void;
  send(id: string): Promise<void>;
  saveDraft(id: string): Promise<void>;
  autosave(): Promise<void>;
  minimise(id: string): void;
  requestDiscard(id: string): void;
  cancelDiscard(id: string): void;
  discard(id: string): Promise<void>;
  // Saves every sheet with something not yet saved, waiting at most
  // `withinMs`; a line for each sheet that could not be saved.
  saveAll(withinMs: number): Promise<string[]>;
}

export function createComposer({
  store,
  api = composeApi,
  pending = createPendingInputs(),
  log = (text, message) => console.warn(text, message),
}: ComposeDeps): Composer {
  const sheet = (id: string) => store.getState().compose.sheets[id] as Sheet | undefined;
  const update = (id: string, patch: Partial<Sheet>) => store.updateSheet(id, patch);
  // The saves under way, by sheet, and the sheets that started one.
  const saving = new Map<string, Promise<string | null>>();
  const saved = new Set<string>();

  const commitPending = (id: string) => {
    const sh = sheet(id);
    if (!sh) {
      pending.clear(id);
      return;
    }
    if (!pending.any(id)) return;
    const texts = pendingOf(pending, id);
    const req = withPending(sh.request, texts);
    pending.clear(id);
    if (req === sh.request) return;
    const fieldErrors = { ...sh.fieldErrors };
    for (const f of RECIPIENT_FIELDS) if (texts[f]) delete fieldErrors[f];
    update(id, { request: req, dirty: true, fieldErrors });
  };

  const noActive = (id: string) => {
    const c = store.getState().compose;
    if (c.active !== id) return;
    store.setState({ compose: { ...c, active: null } });
  };

  // One save of a sheet's request; the error's message when it failed.
  // `dirty` is cleared only when the request (and the typed recipient text)
  // are still what was saved.
  const save = (id: string, manual: boolean): Promise<string | null> => {
    const sh = sheet(id);
    if (!sh || !sh.request.accountId || isSending(sh) || sh.starting || saving.has(id)) return Promise.resolve(null);
    const texts = pendingOf(pending, id);
    const version = JSON.stringify(texts);
    const base = sh.request;
    const req = naming(withPending(base, texts), failedId(sh));
    if (manual) update(id, { saving: true });
    saved.add(id);
    const run = (async () => {
      try {
        await api.saveDraft(req);
        const now = sheet(id);
        if (now && now.request === base && JSON.stringify(pendingOf(pending, id)) === version) update(id, { dirty: false });
        if (manual) store.toast({ kind: "info", text: "Draft saved" });
        return null;
      } catch (e) {
        const err = normalizeError(e);
        if (manual) store.toast({ kind: "error", text: "Couldn't save the draft: " + err.message });
        else log("autosave failed", err.message);
        return err.message;
      } finally {
        saving.delete(id);
        if (manual) update(id, { saving: false });
      }
    })();
    saving.set(id, run);
    return run;
  };

  // Whether the sheet holds something that no save has taken yet.
  const unsaved = (sh: Sheet) =>
    (sh.dirty || pending.any(sh.id)) && !isSending(sh) && !isEmptyRequest(withPending(sh.request, pendingOf(pending, sh.id)));

  // The sheet goes at once; what it saved goes after the save still out
  // (the service also drops a save of it that reaches it later). A sheet
  // with content may have been saved before this page began (one brought
  // back after the page was loaded again): the service is asked then too.
  const discard = async (id: string) => {
    const sh = sheet(id);
    pending.clear(id);
    if (!sh) return;
    store.closeSheet(id);
    const wasSaved = saved.delete(id);
    if (!sh.request.accountId) return;
    if (!sh.request.draftRef && !wasSaved && isEmptyRequest(sh.request)) return;
    await saving.get(id);
    try {
      await api.discard(naming(sh.request, failedId(sh)));
    } catch (e) {
      store.toast({ kind: "error", text: "Couldn't delete the draft: " + normalizeError(e).message });
    }
  };

  return {
    pending,
    sheet,
    edit(id, patch, fields) {
      const sh = sheet(id);
      if (!sh) return;
      const fieldErrors = { ...sh.fieldErrors };
      for (const f of fields ?? []) delete fieldErrors[f];
      update(id, { request: { ...sh.request, ...patch }, dirty: true, fieldErrors });
    },
    commitPending,

    async send(id) {
      let sh = sheet(id);
      if (!sh || sh.starting || isSending(sh)) return;
      // A save still out goes first, as for a discard: the copy it queues
      // is then one the delivered send removes.
      const running = saving.get(id);
      if (running) {
        update(id, { starting: true });
        await running;
        if (!sheet(id)) return;
        update(id, { starting: false });
      }
      commitPending(id);
      sh = sheet(id)!;
      const errors = validate(sh.request);
      if (Object.keys(errors).length > 0) {
        update(id, { fieldErrors: errors });
        return;
      }
      const failed = sendFailed(sh) ? sh.progress!.requestId : null;
      if (failed) store.dismissToast(sendToastId(failed));
      // A request id the composer saw fail is never sent again: it would
      // answer with the failed send's handle.
      const requestId = !sh.request.requestId || sh.request.requestId === failed ? newRequestId() : sh.request.requestId;
      const req = naming({ ...sh.request, requestId }, failed);
      update(id, { request: req, error: undefined, progress: undefined, fieldErrors: {}, banner: undefined, starting: true });
      let handle: SendHandle;
      try {
        handle = await api.send(req);
      } catch (e) {
        const err: UiError = normalizeError(e);
        const field = formFieldOf(err.field);
        if (field) update(id, { starting: false, fieldErrors: { [field]: err.message } });
        else update(id, { starting: false, banner: err.message });
        return;
      }
      const now = sheet(id);
      if (!now) return;
      if (!now.progress) {
        update(id, {
          starting: false,
          dirty: false,
          progress: { phase: "queued", sendId: handle.sendId, requestId, accountId: req.accountId, message: "" },
        });
        store.toast({ id: sendToastId(requestId), kind: "progress", text: "Sending…" });
      } else {
        update(id, { starting: false });
      }
      if (!sendFailed(sheet(id)!)) noActive(id);
    },

    // A save of the sheet already out (an autosave) is waited for, with the
    // spinner; then what came after it is saved, or its outcome is told.
    saveDraft: async (id) => {
      commitPending(id);
      const running = saving.get(id);
      if (!running) {
        await save(id, true);
        return;
      }
      update(id, { saving: true });
      const error = await running;
      const now = sheet(id);
      if (!now) return;
      if (unsaved(now) && !saving.has(id)) {
        await save(id, true);
        return;
      }
      // Another manual save took over meanwhile: it tells its own outcome.
      if (saving.has(id)) return;
      update(id, { saving: false });
      if (error) store.toast({ kind: "error", text: "Couldn't save the draft: " + error });
      else store.toast({ kind: "info", text: "Draft saved" });
    },

    async autosave() {
      const jobs: Promise<unknown>[] = [];
      for (const sh of Object.values(store.getState().compose.sheets) as Sheet[]) {
        if (!sh.dirty || !sh.request.accountId || isSending(sh) || saving.has(sh.id)) continue;
        if (isEmptyRequest(withPending(sh.request, pendingOf(pending, sh.id)))) continue;
        jobs.push(save(sh.id, false));
      }
      await Promise.all(jobs);
    },

    async saveAll(withinMs) {
      const notes = new Map<string, string>();
      const jobs: Promise<void>[] = [];
      for (const sh of Object.values(store.getState().compose.sheets) as Sheet[]) {
        if (!unsaved(sh)) continue;
        const title = sheetTitle(sh.request);
        if (!sh.request.accountId) {
          notes.set(sh.id, title + ": no account to save it in");
          continue;
        }
        notes.set(sh.id, title + ": still saving when the time ran out");
        jobs.push(
          (async () => {
            // A save already under way may have taken less than what is
            // typed now: wait for it, then save what is left.
            await saving.get(sh.id);
            const now = sheet(sh.id);
            const error = now && unsaved(now) ? await save(sh.id, false) : null;
            if (error) notes.set(sh.id, title + ": " + error);
            else notes.delete(sh.id);
          })(),
        );
      }
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<void>((r) => (timer = setTimeout(r, Math.max(0, withinMs))));
      await Promise.race([Promise.all(jobs), late]);
      clearTimeout(timer);
      return [...notes.values()];
    },

    minimise(id) {
      commitPending(id);
      const c = store.getState().compose;
      const sh = c.sheets[id];
      if (!sh) return;
      store.setState({
        compose: { sheets: { ...c.sheets, [id]: { ...sh, minimized: true } }, active: c.active === id ? null : c.active },
      });
    },

    requestDiscard(id) {
      commitPending(id);
      const sh = sheet(id);
      if (!sh) return;
      if (isEmptyRequest(sh.request) && !sh.request.draftRef) {
        void discard(id);
        return;
      }
      update(id, { confirmDiscard: true });
    },
    cancelDiscard(id) {
      update(id, { confirmDiscard: false });
    },

    discard,
  };
}

// While any sheet exists, every 30 s each sheet that needs it is saved;
// and when the window closes, every sheet with something unsaved.
export function runAutosave(store: AppStore, composer: Composer, every = AUTOSAVE_MS): () => void {
  const unhook = onBeforeQuit((withinMs) => composer.saveAll(withinMs));
  let timer: ReturnType<typeof setInterval> | null = null;
  const check = () => {
    const any = Object.keys(store.getState().compose.sheets).length > 0;
    if (any && !timer) timer = setInterval(() => void composer.autosave(), every);
    else if (!any && timer) {
      clearInterval(timer);
      timer = null;
    }
  };
  check();
  const unsub = store.subscribe(check);
  return () => {
    unhook();
    unsub();
    if (timer) clearInterval(timer);
  };
}
