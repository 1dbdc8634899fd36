// Where the list can ask for its rows again: the cursors the mail service
// gave after each page, by the place (in message order) of the page's last
// message. A cursor lists the messages after that place, so the rows from any
// position on are asked for with the nearest cursor before them; the first
// rows with the empty cursor. One set of anchors per list, module-wide (as the
// fetch ledger), kept while the interface runs: a few bytes per page.
import type { MessageSummary } from "../../generated/models";
import { compareMessages, type Place } from "../../store/order";
import type { ListKey } from "../../store/keys";

export interface Anchor extends Place {
  cursor: string;
}

export class PageAnchors {
  // Per list, in message order.
  private byList = new Map<ListKey, Anchor[]>();

  // The cursor given after a page whose last message is `last`.
  note(list: ListKey, last: MessageSummary, cursor: string): void {
    if (!cursor) return;
    let xs = this.byList.get(list);
    if (!xs) this.byList.set(list, (xs = []));
    const a: Anchor = { internalDate: last.internalDate, folderId: last.folderId, uid: last.uid, cursor };
    const at = this.firstAfter(xs, a);
    if (at > 0 && compareMessages(xs[at - 1], a) === 0) xs[at - 1] = a;
    else xs.splice(at, 0, a);
  }

  // The nearest anchor that sorts before `place` (none: ask from the start).
  before(list: ListKey, place: Place): Anchor | null {
    const xs = this.byList.get(list);
    if (!xs) return null;
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compareMessages(xs[mid], place) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo > 0 ? xs[lo - 1] : null;
  }

  forget(list: ListKey): void {
    this.byList.delete(list);
  }

  // The index of the first anchor that sorts after `a`.
  private firstAfter(xs: Anchor[], a: Anchor): number {
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compareMessages(xs[mid], a) <= 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}

export const pageAnchors = new PageAnchors();
