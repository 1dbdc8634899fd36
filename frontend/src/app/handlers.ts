// What the interface does with each of the program's events, beyond merging
// them into the store.
import type { UiError } from "../api/errors";
import { onEvent } from "../bridge/runtime";
import type { EventPayloads } from "../generated/bindings";
import type * as M from "../generated/models";
import { handleActionFailed } from "../features/actions/actionFailed";
import { showSendFailed } from "../features/compose/composer";
import { noteUnclaimedSend } from "../features/compose/sheetBackup";
import type { AppStore } from "../store/appStore";
import type { AppDeps } from "../page/context";
import { messageKey, parseListKey, parseMessageKey } from "../store/keys";
import {
  reduceFlags,
  reduceFolderCounts,
  reduceRemoved,
  reduceStatus,
  reduceUpserted,
} from "../store/reducers";
import { accountInbox } from "../store/selectors";
import type { ListRecord } from "../store/state";

export type EventName = keyof EventPayloads | "ui:new-message";

// Subscribes a handler to one event; a handler that throws is logged and the
// others go on. The returned function unsubscribes once.
export function subscribeEvent<N extends keyof EventPayloads>(
  name: N,
  handler: (data: EventPayloads[N]) => void,
): () => void;
export function subscribeEvent(name: "ui:new-message", handler: (data: null) => void): () => void;
export function subscribeEvent(name: string, handler: (data: never) => void): () => void {
  return onEvent(name, (data) => {
    try {
      handler(data as never);
    } catch (err) {
      console.error("event handler for " + name + " failed", err);
    }
  });
}

export interface Notifier {
  hasFocus(): boolean;
  permission(): "granted" | "denied" | "default" | "unsupported";
  request(): void;
  show(title: string, body: string, onClick: () => void): void;
}

export const browserNotifier: Notifier = {
  hasFocus: () => typeof document !== "undefined" && document.hasFocus(),
  permission() {
    if (typeof Notification === "undefined") return "unsupported";
    return Notification.permission;
  },
  request() {
    try {
      void Notification.requestPermission().catch(() => {});
    } catch {
      // Not offered by this platform.
    }
  },
  show(title, body, onClick) {
    try {
      const n = new Notification(title, { body });
      n.onclick = () => onClick();
    } catch {
      // A notification that cannot be shown is not shown.
    }
  },
};

// The page's shared parts the events reach, and what shows new-mail
// notifications.
export interface HandlerDeps
  extends Pick<AppDeps, "store" | "actions" | "muted" | "refused" | "logos" | "ledger" | "folderReads" | "statusReads"> {
  notifier?: Notifier;
}

const DOWN_STATES = new Set(["disabled", "offline", "authFailed", "error"]);
const SEND_PHASE_TEXT: Record<string, string> = {
  queued: "Queued…",
  building: "Preparing message…",
  connecting: "Connecting…",
  sending: "Sending…",
  appending: "Saving to Sent…",
};
const MAX_KNOWN_SENDS = 200;

export function accountName(store: AppStore, accountId: string, fallback: string): string {
  const a = store.getState().accounts[accountId];
  return a?.name || a?.email || fallback;
}

// Subscribes the thirteen handlers; returns the function that unsubscribes them.
export function wireEvents(deps: HandlerDeps): () => void {
  const { store, actions, muted, refused, logos, ledger } = deps;
  const notifier = deps.notifier ?? browserNotifier;
  const folderReads = deps.folderReads;
  const statusReads = deps.statusReads;
  // Send id to the toast of its send, so that reports that carry only the
  // send id (the Sent copy uploaded later) find it.
  const sendToasts = new Map<string, string>();
  const rememberSend = (sendId: string, toastId: string) => {
    if (!sendId) return;
    sendToasts.delete(sendId);
    sendToasts.set(sendId, toastId);
    while (sendToasts.size > MAX_KNOWN_SENDS) sendToasts.delete(sendToasts.keys().next().value as string);
  };

  const subs: (() => void)[] = [];

  subs.push(
    subscribeEvent("mail:account-status", (p) => {
      const prev = store.getState().statuses[p.accountId]?.state;
      store.apply((s) => reduceStatus(s, p));
      if (p.accountId) statusReads.noteEvent(p.accountId);
      if (DOWN_STATES.has(p.state)) store.clearSyncingFor(p.accountId);
      if ((p.state === "authFailed" || p.state === "error") && p.state !== prev) {
        const reason = p.error ? p.error : p.state === "authFailed" ? "login failed" : "connection error";
        store.toast({
          id: "status-" + p.accountId,
          kind: "error",
          text: accountName(store, p.accountId, "Account") + ": " + reason,
          sticky: p.state === "authFailed",
          action: { label: "Open account", onClick: () => store.openAccounts(p.accountId) },
        });
      }
    }),
  );

  subs.push(
    subscribeEvent("mail:folders-changed", (p) => {
      void refreshFolders(p.accountId);
    }),
  );

  const refreshFolders = async (accountId: string) => {
    let list: M.Folder[];
    try {
      const r = await folderReads.read(accountId);
      // A read started after this one has stored a newer list.
      if (!r.current) return;
      list = r.folders;
    } catch (err) {
      // The list stored so far stays.
      console.warn("folders refresh failed", (err as UiError)?.message ?? err);
      return;
    }
    store.setFolders(accountId, list);
    const s = store.getState();
    const q = s.view.query;
    if (q.accountId === accountId && q.folderId !== 0 && !list.some((f) => f.id === q.folderId)) {
      const inbox = accountInbox(s, accountId);
      store.setQuery({ ...q, folderId: inbox?.id ?? 0 }, { navigate: false });
      if (!inbox) {
        const screen = store.getState().nav.screen;
        if (screen === "list" || screen === "message") {
          store.navigate({ type: "openAccount", accountId, inboxId: 0, drill: false });
        }
      }
    }
  };

  subs.push(subscribeEvent("mail:folder-counts", (p) => store.apply((s) => reduceFolderCounts(s, p))));
  subs.push(subscribeEvent("mail:messages-upserted", (p) => store.apply((s) => reduceUpserted(s, p))));

  subs.push(
    subscribeEvent("mail:messages-removed", (p) => {
      const sel = store.getState().view.selected;
      let hit = false;
      if (sel) {
        const r = parseMessageKey(sel);
        hit = r.accountId === p.accountId && r.folderId === p.folderId && (p.all || (p.uids ?? []).includes(r.uid));
      }
      ledger.noteRemoval(p);
      store.apply((s) => reduceRemoved(s, p));
      if (hit) {
        store.select(null);
        store.toast({ kind: "info", text: "Message was deleted" });
      }
    }),
  );

  subs.push(subscribeEvent("mail:flags-changed", (p) => store.apply((s) => reduceFlags(s, p))));

  subs.push(
    subscribeEvent("mail:new-mail", (p) => {
      if (muted.isMuted(p.accountId)) return;
      const first = p.preview?.[0];
      let text = p.count + " new " + (p.count === 1 ? "message" : "messages") + " in " + accountName(store, p.accountId, "account");
      if (first) text += " · " + (first.subject || "(no subject)");
      const open = () => {
        store.setQuery({ accountId: p.accountId, folderId: p.folderId, unreadOnly: false, flaggedOnly: false });
        if (first) {
          store.setMulti([]);
          store.select(first.key || messageKey(first.accountId, first.folderId, first.uid));
        }
      };
      store.toast({ kind: "info", text, action: { label: "Open", onClick: open } });
      try {
        if (notifier.hasFocus()) return;
        const perm = notifier.permission();
        if (perm === "granted") notifier.show(text, first?.snippet ?? "", open);
        else if (perm === "default") notifier.request();
      } catch {
        // Notifications are a courtesy; their failures are ignored.
      }
    }),
  );

  subs.push(
    subscribeEvent("mail:sync-progress", (p) => {
      if (p.folderId === 0) return;
      if (p.phase !== "done" && p.phase !== "error") {
        store.setSyncing(p.folderId, p);
        return;
      }
      store.setSyncing(p.folderId, null);
      const s = store.getState();
      const isInbox = s.folders[p.folderId]?.role === "inbox";
      let lists: Record<string, ListRecord> | null = null;
      for (const [lk, list] of Object.entries(s.lists)) {
        const q = parseListKey(lk);
        const own = q.accountId === p.accountId && q.folderId === p.folderId;
        const unified = isInbox && q.accountId === "" && q.folderId === 0;
        if (!own && !unified) continue;
        let next: ListRecord | null = null;
        if (p.phase === "error") {
          if (list.status === "idle" || (list.status === "error" && list.syncError)) {
            next = {
              ...list,
              status: "error",
              error: { code: "network", message: p.error || "Sync failed", retryable: true, accountId: p.accountId },
              syncError: true,
            };
          }
        } else if (list.status === "error" && list.syncError) {
          next = { ...list, status: "idle" };
          delete next.error;
          delete next.syncError;
        }
        if (next) {
          lists = lists ?? { ...s.lists };
          lists[lk] = next;
        }
      }
      if (lists) {
        const l = lists;
        store.apply((sl) => ({ ...sl, lists: l }));
      }
    }),
  );

  subs.push(
    subscribeEvent("mail:send-progress", (p) => {
      if (!p.requestId) {
        // A later report of a delivered message (its Sent copy): no sheet is
        // concerned and the message was sent; only the send's toast changes.
        const toastId = sendToasts.get(p.sendId);
        if (p.phase === "failed") {
          store.toast({
            id: toastId ?? "send-copy-" + p.sendId,
            kind: "error",
            text: "Sent, but the copy wasn't saved to Sent: " + (p.message || "unknown error"),
            sticky: true,
          });
        } else if (p.phase === "done" && toastId && store.getState().toasts.some((t) => t.id === toastId)) {
          store.toast({ id: toastId, kind: "info", text: p.message ? "Sent · " + p.message : "Sent" });
        }
        return;
      }
      const toastId = "send-" + p.requestId;
      rememberSend(p.sendId, toastId);
      const s = store.getState();
      const sheet = Object.values(s.compose.sheets).find((sh) => sh.request.requestId === p.requestId);
      if (p.phase === "done") {
        if (sheet) store.closeSheet(sheet.id);
        else noteUnclaimedSend(store, p);
        store.toast({ id: toastId, kind: "info", text: p.message ? "Sent · " + p.message : "Sent" });
      } else if (p.phase === "failed") {
        if (sheet) showSendFailed(store, sheet.id, p);
        else noteUnclaimedSend(store, p);
        store.toast({ id: toastId, kind: "error", text: p.message ? "Send failed: " + p.message : "Send failed", sticky: true });
      } else {
        if (sheet) store.updateSheet(sheet.id, { progress: p, error: undefined });
        store.toast({ id: toastId, kind: "progress", text: SEND_PHASE_TEXT[p.phase] ?? "Sending…" });
      }
    }),
  );

  subs.push(subscribeEvent("mail:action-failed", (p) => handleActionFailed({ store, actions, refused }, p)));

  subs.push(subscribeEvent("mail:ops-progress", (p) => store.setOpsProgress(p)));
  subs.push(subscribeEvent("mail:sender-logo", (p) => logos.update(p)));
  subs.push(subscribeEvent("ui:new-message", () => void actions.composeNew()));

  return () => {
    for (const u of subs) u();
  };
}

