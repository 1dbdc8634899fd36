// The message actions the reader's toolbar needs. The shared controller
// grows these as the list's actions land; until then the few that are
// missing are made here from the calls it already has.
import { composeApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { MailActions } from "../actions/mailActions";
import type { DraftOpener } from "../compose/openDraft";
import type { AppStore } from "../../store/appStore";
import { parseMessageKey, type MessageKey } from "../../store/keys";

export interface ReaderActions {
  markRead(keys: MessageKey[], value: boolean): Promise<boolean>;
  toggleRead(keys: MessageKey[]): Promise<boolean>;
  toggleFlagged(keys: MessageKey[]): Promise<boolean>;
  delete(keys: MessageKey[]): Promise<boolean>;
  archive(keys: MessageKey[]): Promise<boolean>;
  restore?(keys: MessageKey[]): Promise<boolean>;
  canRestore?(keys: MessageKey[]): boolean;
  canMove?(keys: MessageKey[]): boolean;
  openMovePicker?(): void;
  reply(key: MessageKey): Promise<void>;
  replyAll(key: MessageKey): Promise<void>;
  forward(key: MessageKey): Promise<void>;
  // Opens the draft in a compose sheet (or brings its open sheet forward).
  continueDraft(key: MessageKey): Promise<boolean>;
  composeNew(to?: string[]): unknown;
}

type Extended = MailActions & Partial<Omit<ReaderActions, "delete">>;

export function readerActions(actions: MailActions, store: AppStore, continueDraft: DraftOpener): ReaderActions {
  const a = actions as Extended;
  const prepare = async (mode: string, key: MessageKey) => {
    if (!store.getState().entities.get(key)) return;
    const r = parseMessageKey(key);
    try {
      const req = await composeApi.prepare(mode, { accountId: r.accountId, folderId: r.folderId, uid: r.uid });
      store.openSheet(req);
    } catch (e) {
      const err = normalizeError(e);
      store.toast({ kind: "error", text: "Couldn't prepare the message: " + err.message, sticky: !err.retryable });
    }
  };
  const ents = () => store.getState().entities;
  return {
    markRead: (keys, v) => a.markRead(keys, v),
    toggleRead:
      a.toggleRead?.bind(a) ??
      ((keys) => a.markRead(keys, keys.some((k) => ents().get(k) && !ents().get(k)!.seen))),
    toggleFlagged:
      a.toggleFlagged?.bind(a) ??
      ((keys) => (keys.length === 0 ? Promise.resolve(false) : a.setFlagged(keys, !keys.every((k) => ents().get(k)?.flagged)))),
    delete: (keys) => a.delete(keys),
    archive: (keys) => a.archive(keys),
    restore: a.restore?.bind(a),
    canRestore: a.canRestore?.bind(a),
    canMove: a.canMove?.bind(a),
    openMovePicker: a.openMovePicker?.bind(a),
    reply: a.reply ? (k) => a.reply!(k).then(() => undefined) : (k) => prepare("reply", k),
    replyAll: a.replyAll ? (k) => a.replyAll!(k).then(() => undefined) : (k) => prepare("replyAll", k),
    forward: a.forward ? (k) => a.forward!(k).then(() => undefined) : (k) => prepare("forward", k),
    continueDraft,
    composeNew: (to) => a.composeNew(to),
  };
}
