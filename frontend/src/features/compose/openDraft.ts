// Continuing a saved draft: which messages are drafts, and opening one in a
// compose sheet prepared by the compose service (mode "draft"), whose
// request names the draft it replaces. A draft already open in a sheet, or
// being prepared, brings that sheet forward instead of a second one; so does
// a copy an open sheet saved (the service prepares it under that sheet's
// request id), which the sheet then names as its draft.
import { composeApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { AppStore } from "../../store/appStore";
import { parseMessageKey, refKey, type MessageKey } from "../../store/keys";
import type { AppState } from "../../store/state";

// A message of the account's Drafts folder, or one flagged \Draft.
export function isDraft(s: AppState, key: MessageKey): boolean {
  const m = s.entities.get(key);
  if (!m) return false;
  return m.draft || s.folders[m.folderId]?.role === "drafts";
}

// The sheet that continues the draft, if one is open.
export function sheetOfDraft(s: AppState, key: MessageKey): string | null {
  for (const sh of Object.values(s.compose.sheets)) {
    const ref = sh.request.draftRef;
    if (ref && refKey(ref) === key) return sh.id;
  }
  return null;
}

export type DraftOpener = (key: MessageKey) => Promise<boolean>;

// The page makes one opener (AppDeps.openDraft). It holds the drafts being
// prepared: a second press while the first is out opens nothing more.
export function draftOpener(store: AppStore, api: Pick<typeof composeApi, "prepare"> = composeApi): DraftOpener {
  const out = new Set<MessageKey>();
  return async (key) => {
    const s = store.getState();
    if (!isDraft(s, key)) return false;
    const open = sheetOfDraft(s, key);
    if (open) {
      store.setActiveSheet(open);
      return true;
    }
    if (out.has(key)) return true;
    out.add(key);
    try {
      const req = await api.prepare("draft", parseMessageKey(key));
      const draftRef = req.draftRef ?? parseMessageKey(key);
      const now = store.getState();
      // Opened meanwhile (another press, another view), or the copy an open
      // sheet saved: that sheet goes on.
      const same =
        sheetOfDraft(now, key) ?? Object.values(now.compose.sheets).find((sh) => sh.request.requestId === req.requestId)?.id ?? null;
      if (same) {
        const sh = now.compose.sheets[same];
        if (!sh.request.draftRef || refKey(sh.request.draftRef) !== key) {
          store.updateSheet(same, { request: { ...sh.request, draftRef } });
        }
        store.setActiveSheet(same);
      } else {
        store.openSheet({ ...req, draftRef });
      }
      return true;
    } catch (e) {
      const err = normalizeError(e);
      store.toast({ kind: "error", text: "Couldn't open the draft: " + err.message, sticky: !err.retryable });
      return false;
    } finally {
      out.delete(key);
    }
  };
}

declare module "../../page/context" {
  interface AppDeps {
    openDraft: DraftOpener;
  }
}
