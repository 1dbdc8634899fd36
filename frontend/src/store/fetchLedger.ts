// Keeps list pages that are in flight from bringing back messages removed,
// or folders emptied, while they travelled.
import type { MessagesRemoved, MessageSummary } from "../generated/models";
import { messageKey, parseListKey, summaryKey, type ListKey, type MessageKey } from "./keys";

export interface Ticket {
  listKey: ListKey;
  seq: number;
  done: boolean;
}

export class FetchLedger {
  private seq = 0;
  private inFlight = 0;
  private removed = new Map<MessageKey, number>();
  private emptied = new Map<string, number>();
  private reloaded = new Map<ListKey, number>();

  take(listKey: ListKey): Ticket {
    this.inFlight++;
    return { listKey, seq: this.seq, done: false };
  }

  noteReload(listKey: ListKey): void {
    this.seq++;
    if (this.inFlight > 0) this.reloaded.set(listKey, this.seq);
  }

  noteRemoval(r: MessagesRemoved): void {
    if (this.inFlight === 0) return;
    this.seq++;
    if (r.all) this.emptied.set(r.accountId + ":" + r.folderId, this.seq);
    else for (const uid of r.uids ?? []) this.removed.set(messageKey(r.accountId, r.folderId, uid), this.seq);
  }

  isStale(t: Ticket): boolean {
    const reloaded = this.reloaded.get(t.listKey);
    if (reloaded !== undefined && reloaded > t.seq) return true;
    const q = parseListKey(t.listKey);
    if (q.accountId === "" && q.folderId === 0) return false;
    const emptied = this.emptied.get(q.accountId + ":" + q.folderId);
    return emptied !== undefined && emptied > t.seq;
  }

  clean(t: Ticket, items: MessageSummary[]): MessageSummary[] {
    if (this.removed.size === 0 && this.emptied.size === 0) return items;
    return items.filter((m) => {
      const r = this.removed.get(summaryKey(m));
      if (r !== undefined && r > t.seq) return false;
      const e = this.emptied.get(m.accountId + ":" + m.folderId);
      return !(e !== undefined && e > t.seq);
    });
  }

  finish(t: Ticket): void {
    if (t.done) return;
    t.done = true;
    this.inFlight--;
    if (this.inFlight === 0) {
      this.removed.clear();
      this.emptied.clear();
      this.reloaded.clear();
    }
  }
}

export const fetchLedger = new FetchLedger();
