// Keys of messages ("<account>/<folder>/<uid>") and of message lists
// ("<account>:<folder>:<unread><flagged>"). Account ids may hold "/" and ":",
// so both are parsed from the right.
import type { MessageRef, MessageSummary } from "../generated/models";

export type MessageKey = string;
export type ListKey = string;

export interface ListQuery {
  accountId: string;
  folderId: number;
  unreadOnly: boolean;
  flaggedOnly: boolean;
}

export const EMPTY_QUERY: ListQuery = { accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false };

function num(s: string): number {
  if (!/^-?\d+$/.test(s)) return 0;
  const n = Number(s);
  return Number.isFinite(n) ? n : 0;
}

export function messageKey(accountId: string, folderId: number, uid: number): MessageKey {
  return accountId + "/" + folderId + "/" + uid;
}

export function refKey(ref: MessageRef): MessageKey {
  return messageKey(ref.accountId, ref.folderId, ref.uid);
}

export function summaryKey(m: MessageSummary): MessageKey {
  return m.key ? m.key : messageKey(m.accountId, m.folderId, m.uid);
}

export function parseMessageKey(key: MessageKey): MessageRef {
  const last = key.lastIndexOf("/");
  const prev = last > 0 ? key.lastIndexOf("/", last - 1) : -1;
  if (last < 0 || prev < 0) return { accountId: key, folderId: 0, uid: 0 };
  return {
    accountId: key.slice(0, prev),
    folderId: num(key.slice(prev + 1, last)),
    uid: num(key.slice(last + 1)),
  };
}

export function listKey(q: ListQuery): ListKey {
  return q.accountId + ":" + q.folderId + ":" + (q.unreadOnly ? "1" : "0") + (q.flaggedOnly ? "1" : "0");
}

export function parseListKey(key: ListKey): ListQuery {
  const last = key.lastIndexOf(":");
  const prev = last > 0 ? key.lastIndexOf(":", last - 1) : -1;
  if (last < 0 || prev < 0) return { ...EMPTY_QUERY, accountId: key };
  const flags = key.slice(last + 1);
  return {
    accountId: key.slice(0, prev),
    folderId: num(key.slice(prev + 1, last)),
    unreadOnly: flags[0] === "1",
    flaggedOnly: flags[1] === "1",
  };
}

export function sameQuery(a: ListQuery, b: ListQuery): boolean {
  return (
    a.accountId === b.accountId &&
    a.folderId === b.folderId &&
    a.unreadOnly === b.unreadOnly &&
    a.flaggedOnly === b.flaggedOnly
  );
}

export function isUnifiedQuery(q: ListQuery): boolean {
  return q.accountId === "" && q.folderId === 0;
}
