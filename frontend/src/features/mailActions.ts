// The one controller of message actions. Changes are applied to the store at
// once and, when the mail service refuses, undone by their own inverse: only
// what no later change overwrote is put back, so events merged while the call
// was out are kept.
import { mailApi, newComposeRequest } from "../api/facades";
import { normalizeError, type UiError } from "../api/errors";
import type { FlagChange, MessageRef, MessageSummary, MessagesRemoved } from "../generated/models";
import type { AppStore } from "../store/appStore";
import { messageKey, parseListKey, parseMessageKey, type MessageKey } from "../store/keys";
import { handOver, membersOf } from "../store/membership";
import { mergeKeys } from "../store/order";
import { reduceFlags, reduceRemoved } from "../store/reducers";
import { resolveActiveAccount } from "../store/selectors";
import type { Slices } from "../store/state";
import { fetchLedger } from "./fetchLedger";

export interface MailActions {
  selectionKeys(): MessageKey[];
  markRead(keys: MessageKey[], value: boolean): Promise<boolean>;
  setFlagged(keys: MessageKey[], value: boolean): Promise<boolean>;
  delete(keys: MessageKey[], opts?: { confirmed?: boolean }): Promise<boolean>;
  archive(keys: MessageKey[]): Promise<boolean>;
  composeNew(to?: string[]): string | null;
}

function what(n: number): string {
  return n === 1 ? "message" : n + " messages";
}

function refOf(m: MessageSummary): MessageRef {
  return { accountId: m.accountId, folderId: m.folderId, uid: m.uid };
}

// Puts keys that exist, pass a list's filters and are missing from it back
// at their sorted place.
function reinsert(s: Slices, keys: MessageKey[]): Slices {
  let lists = s.lists;
  for (const lk of Object.keys(s.lists)) {
    const q = parseListKey(lk);
    const list = lists[lk];
    const put: [MessageKey, MessageSummary][] = [];
    const putKeys = new Set<MessageKey>();
    const members = membersOf(list.keys);
    for (const k of keys) {
      const m = s.entities.get(k);
      if (!m) continue;
      const unified = q.accountId === "" && q.folderId === 0;
      if (!unified && (m.accountId !== q.accountId || m.folderId !== q.folderId)) continue;
      if (unified) continue; // the unified list is refilled by its own events
      if ((q.unreadOnly && m.seen) || (q.flaggedOnly && !m.flagged)) continue;
      if (members.has(k) || putKeys.has(k)) continue;
      putKeys.add(k);
      put.push([k, m]);
    }
    if (put.length > 0) {
      const next = mergeKeys(list.keys, put, s.entities);
      handOver(list.keys, next, putKeys, []);
      if (lists === s.lists) lists = { ...s.lists };
      lists[lk] = { ...list, keys: next };
    }
  }
  return lists === s.lists ? s : { ...s, lists };
}

export interface MailActionsDeps {
  store: AppStore;
  api?: typeof mailApi;
}

export function createMailActions({ store, api = mailApi }: MailActionsDeps): MailActions {
  const report = (text: string, err: UiError, keys: MessageKey[]) => {
    if (err.code === "offline") {
      store.toast({ kind: "error", text: text + ": you're offline", sticky: false });
      return;
    }
    if (err.code === "noFolder") {
      const acct = err.accountId ?? (keys[0] ? parseMessageKey(keys[0]).accountId : "");
      store.toast({
        kind: "error",
        text: text + ": " + err.message,
        sticky: true,
        action: acct ? { label: "Open account settings", onClick: () => store.openAccounts(acct) } : undefined,
      });
      return;
    }
    store.toast({ kind: "error", text: text + ": " + err.message, sticky: !err.retryable });
  };

  const flag = async (keys: MessageKey[], field: "seen" | "flagged", value: boolean): Promise<boolean> => {
    if (keys.length === 0) return false;
    const s = store.getState();
    const before = keys.map((k) => s.entities.get(k)).filter((m): m is MessageSummary => !!m && m[field] !== value);
    if (before.length === 0) return true;
    const changes = (m: MessageSummary, v: boolean, pending: boolean): FlagChange => ({
      uid: m.uid,
      seen: field === "seen" ? v : m.seen,
      flagged: field === "flagged" ? v : m.flagged,
      answered: m.answered,
      forwarded: m.forwarded,
      draft: m.draft,
      pending,
    });
    store.apply((sl) => {
      let out = sl;
      for (const m of before) {
        out = reduceFlags(out, { accountId: m.accountId, folderId: m.folderId, changes: [changes(m, value, m.pending)] });
      }
      return out;
    });
    try {
      const refs = before.map(refOf);
      if (field === "seen") await api.markRead(refs, value);
      else await api.setFlagged(refs, value);
      return true;
    } catch (e) {
      const err = normalizeError(e);
      // Undo only where the message still shows this action's value.
      store.apply((sl) => {
        let out = sl;
        for (const old of before) {
          const cur = out.entities.get(old.key || "") ?? out.entities.get(messageKey(old.accountId, old.folderId, old.uid));
          if (!cur || cur[field] !== value) continue;
          const c = changes(cur, !value, false);
          out = reduceFlags(out, { accountId: cur.accountId, folderId: cur.folderId, changes: [c] });
        }
        return reinsert(out, before.map((m) => `${m.accountId}/${m.folderId}/${m.uid}`));
      });
      const text =
        field === "seen"
          ? "Couldn't mark " + what(keys.length) + " as " + (value ? "read" : "unread")
          : "Couldn't " + (value ? "star" : "unstar") + " " + what(keys.length);
      report(text, err, keys);
      return false;
    }
  };

  const removal = async (
    keys: MessageKey[],
    call: (refs: MessageRef[]) => Promise<void>,
    text: string,
  ): Promise<boolean> => {
    if (keys.length === 0) return false;
    const s = store.getState();
    const summaries = keys.map((k) => s.entities.get(k)).filter((m): m is MessageSummary => !!m);
    if (summaries.length === 0) return false;
    const groups = new Map<string, MessagesRemoved>();
    for (const m of summaries) {
      const g = m.accountId + "\u0000" + m.folderId;
      let r = groups.get(g);
      if (!r) groups.set(g, (r = { accountId: m.accountId, folderId: m.folderId, uids: [], all: false }));
      r.uids.push(m.uid);
    }
    for (const r of groups.values()) fetchLedger.noteRemoval(r);
    store.apply((sl) => {
      let out = sl;
      for (const r of groups.values()) out = reduceRemoved(out, r);
      if (out.view.multi.length > 0) out = { ...out, view: { ...out.view, multi: [] } };
      return out;
    });
    try {
      await call(summaries.map(refOf));
      return true;
    } catch (e) {
      const err = normalizeError(e);
      store.apply((sl) => {
        const entities = sl.entities.edit();
        let folders = sl.folders;
        const back: MessageKey[] = [];
        for (const m of summaries) {
          const k = `${m.accountId}/${m.folderId}/${m.uid}`;
          back.push(k);
          if (entities.has(k)) continue;
          entities.set(k, m);
          const f = folders[m.folderId];
          if (f) {
            if (folders === sl.folders) folders = { ...sl.folders };
            folders[m.folderId] = { ...f, total: f.total + 1, cached: f.cached + 1, unseen: f.unseen + (m.seen ? 0 : 1) };
          }
        }
        return reinsert({ ...sl, entities: entities.done(), folders }, back);
      });
      report(text.replace("%w", what(keys.length)), err, keys);
      return false;
    }
  };

  return {
    selectionKeys() {
      const v = store.getState().view;
      if (v.multi.length > 0) return v.multi;
      return v.selected ? [v.selected] : [];
    },
    markRead: (keys, value) => flag(keys, "seen", value),
    setFlagged: (keys, value) => flag(keys, "flagged", value),
    delete(keys, opts) {
      if (!opts?.confirmed) {
        const s = store.getState();
        const inTrash = keys.filter((k) => s.folders[parseMessageKey(k).folderId]?.role === "trash");
        if (inTrash.length > 0 && inTrash.length < keys.length) {
          store.setConfirmDelete([...keys]);
          return Promise.resolve(false);
        }
      }
      return removal(keys, (refs) => api.delete(refs), "Couldn't delete %w");
    },
    archive: (keys) => removal(keys, (refs) => api.archive(refs), "Couldn't archive %w"),
    composeNew(to = []) {
      const s = store.getState();
      const candidates = [
        s.desktopDrill ? s.activeAccountId : null,
        s.view.query.accountId || null,
        s.view.selected ? parseMessageKey(s.view.selected).accountId : null,
        resolveActiveAccount(s),
      ];
      const id = candidates.find((c) => c && s.accounts[c]) ?? null;
      return store.openSheet(newComposeRequest(id ? s.accounts[id] : null, to));
    },
  };
}
