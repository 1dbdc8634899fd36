// Account statuses reach the page two ways: mail:account-status events, in
// the order the program emitted them, and reads (Statuses, and the account
// lists, which carry each account's status) that answer whenever their
// round trip ends. An event is the newest word on its account: every change
// of a status is emitted, so once an event of an account has been applied,
// a read that was asked for before it can only tell the same or older news.
// Per account, such a read never replaces what the events stored.
export class StatusReads {
  private applied = 0;
  // Per account, the place of its last applied event among all applied events.
  private last = new Map<string, number>();

  // An event of the account has been applied.
  noteEvent(accountId: string): void {
    this.last.set(accountId, ++this.applied);
  }

  // The mark of a read asked for now.
  mark(): number {
    return this.applied;
  }

  // Which accounts' statuses a read with this mark may store: those without
  // an event applied since it was asked for.
  takes(mark: number): (accountId: string) => boolean {
    return (accountId) => (this.last.get(accountId) ?? 0) <= mark;
  }
}
