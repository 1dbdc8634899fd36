// The message actions the reader's toolbar needs. The shared controller
// grows these as the list's actions land; until then the few that are
// missing are made here from the calls it already has.
import type { MailActions } from "../actions/mailActions";
import { draftOpener } from "../compose/openDraft";
import { replyOpener } from "../compose/replies";
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";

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

export function readerActions(actions: MailActions, store: AppStore): ReaderActions {
  const a = actions as Extended;
  const answer = replyOpener(store);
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
    reply: (k) => answer("reply", k).then(() => undefined),
    replyAll: (k) => answer("replyAll", k).then(() => undefined),
    forward: (k) => answer("forward", k).then(() => undefined),
    continueDraft: draftOpener(store),
    composeNew: (to) => a.composeNew(to),
  };
}
