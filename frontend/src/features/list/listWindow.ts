// The list's window over the store's summaries: the summaries of the rows
// near those drawn are held, asked for again by position when they were let
// go, and the far ones are let go once the store holds more than HOLD_LIMIT
// (store/residency.ts) beside the pinned ones. The rows from a position on are asked for with the
// nearest page cursor before them (pageAnchors.ts), at most REFETCH_LIMIT
// rows a call and IN_FLIGHT calls at a time, nearest the drawn rows first.
// An answer only brings back summaries: the list's keys, cursor and counts
// stay as they are, a summary the store holds is not replaced, and a key the
// list no longer holds (removed while the answer travelled) is not brought back.
import { normalizeError } from "../../api/errors";
import type { ListPage, MessageSummary } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { EntityMap } from "../../store/entities";
import { listKey, parseListKey, summaryKey, type ListKey, type MessageKey } from "../../store/keys";
import { membersOf } from "../../store/membership";
import { compareMessages, insertionIndex, placeOf } from "../../store/order";
import { letGoFar, pinnedTest, worthLettingGo } from "../../store/residency";
import type { ListApi } from "./listModel";
import type { PageAnchors } from "./pageAnchors";

// Rows either side of the drawn ones whose summaries are asked for.
export const AHEAD = 300;
// Rows either side of the drawn ones whose summaries stay when the far ones go.
export const KEEP = 700;
export const REFETCH_LIMIT = 200;
const IN_FLIGHT = 2;

export class ListWindow {
  private shown: { list: ListKey; first: number; last: number } | null = null;
  // Keys asked for, not yet answered.
  private asked = new Set<MessageKey>();
  // Keys an answer passed over without them (the service no longer lists
  // them; their removal is on its way): not asked for again while the
  // list's keys stay the same.
  private passed: { keys: readonly MessageKey[]; set: Set<MessageKey> } = { keys: [], set: new Set() };
  private inFlight = 0;
  private releaseQueued = false;
  // A range of rows whose summaries were all held (or asked for or passed
  // over), for these keys, summaries and selections.
  private covered: {
    keys?: readonly MessageKey[];
    entities?: EntityMap;
    selected?: MessageKey | null;
    multi?: readonly MessageKey[];
    from: number;
    to: number;
  } = { from: 0, to: 0 };
  private seenState: { keys?: readonly MessageKey[]; selected: MessageKey | null; multi: readonly MessageKey[] } = { selected: null, multi: [] };
  private generation = 0;

  constructor(
    private readonly store: AppStore,
    private readonly api: Pick<ListApi, "list">,
    private readonly anchors: PageAnchors,
    private readonly log: (msg: string, detail?: unknown) => void,
  ) {}

  // The rows [first, last) of the list are drawn.
  show(list: ListKey, first: number, last: number): void {
    const was = this.shown;
    if (was && was.list === list && was.first === first && was.last === last) return;
    this.shown = { list, first, last };
    this.fill();
  }

  // After a change of the store: the rows, the selection or the
  // multi-selection changed, so summaries may be missing.
  storeChanged(): void {
    const s = this.store.getState();
    const keys = this.shown ? s.lists[this.shown.list]?.keys : undefined;
    const seen = this.seenState;
    if (seen.keys === keys && seen.selected === s.view.selected && seen.multi === s.view.multi) return;
    this.seenState = { keys, selected: s.view.selected, multi: s.view.multi };
    this.fill();
  }

  // Answers still in flight are for a view that is gone.
  reset(): void {
    this.generation++;
    this.shown = null;
    this.covered = { from: 0, to: 0 };
  }

  // Asks for the summaries missing near the drawn rows, and for those of the
  // selection and multi-selection among the list's rows.
  fill(): void {
    const shown = this.shown;
    if (!shown) return;
    const s = this.store.getState();
    if (s.view.search || listKey(s.view.query) !== shown.list) return;
    const l = s.lists[shown.list];
    if (!l || l.keys.length === 0) return;
    const keys = l.keys;
    if (this.passed.keys !== keys) this.passed = { keys, set: new Set() };
    const first = Math.min(shown.first, keys.length);
    const to = Math.min(keys.length, shown.last + AHEAD);
    const from = Math.max(0, first - AHEAD);
    const e = s.entities;
    // Rows found held at the last look, while neither the keys nor the
    // summaries changed: only the rows the window moved onto are looked at.
    const c = this.covered;
    const same = c.keys === keys && c.entities === e && c.multi === s.view.multi && c.selected === s.view.selected;
    if (same && from >= c.from && to <= c.to) return;
    if (same && this.inFlight === 0 && to > c.from && from < c.to && !this.anyWanted(keys, e, from, c.from) && !this.anyWanted(keys, e, c.to, to)) {
      this.covered = { ...c, from: Math.min(from, c.from), to: Math.max(to, c.to) };
      return;
    }
    while (this.inFlight < IN_FLIGHT) {
      let i = -1;
      for (let j = first; j < to && i < 0; j++) if (this.wanted(keys[j], e)) i = j;
      for (let j = first - 1; j >= from && i < 0; j--) if (this.wanted(keys[j], e)) i = j;
      if (i < 0) i = this.pinnedMissing(s, keys, e);
      if (i < 0) {
        if (this.inFlight === 0) this.covered = { keys, entities: e, selected: s.view.selected, multi: s.view.multi, from, to };
        return;
      }
      this.ask(shown.list, keys, e, i);
    }
  }

  private anyWanted(keys: readonly MessageKey[], e: EntityMap, from: number, to: number): boolean {
    for (let j = from; j < to; j++) if (this.wanted(keys[j], e)) return true;
    return false;
  }

  private wanted(k: MessageKey, e: EntityMap): boolean {
    return !e.has(k) && !this.asked.has(k) && !this.passed.set.has(k) && e.knows(k);
  }

  // The index of a selected or multi-selected row whose summary is missing.
  private pinnedMissing(s: ReturnType<AppStore["getState"]>, keys: readonly MessageKey[], e: EntityMap): number {
    const { selected, multi } = s.view;
    if (!(selected && this.wanted(selected, e)) && !multi.some((k) => this.wanted(k, e))) return -1;
    const pinned = pinnedTest(s);
    for (let j = 0; j < keys.length; j++) if (pinned(keys[j]) && this.wanted(keys[j], e)) return j;
    return -1;
  }

  // Asks for the rows from the nearest anchor before row i: through row i
  // and the missing rows after it, at most REFETCH_LIMIT rows (when row i is
  // further, the answer gives a nearer anchor and the next call goes on).
  private ask(list: ListKey, keys: readonly MessageKey[], e: EntityMap, i: number): void {
    const place = placeOf(keys[i], e)!;
    const anchor = this.anchors.before(list, place);
    const from = anchor ? insertionIndex(keys, anchor, e) : 0;
    let end = Math.min(i, from + REFETCH_LIMIT - 1);
    while (end + 1 < keys.length && end + 1 - from < REFETCH_LIMIT && !e.has(keys[end + 1])) end++;
    const batch: MessageKey[] = [];
    for (let j = from; j <= end; j++) {
      const k = keys[j];
      if (!e.has(k) && !this.asked.has(k)) {
        this.asked.add(k);
        batch.push(k);
      }
    }
    if (batch.length === 0) {
      // Nothing of it to ask for (another call has it): wait for that one.
      this.asked.add(keys[i]);
      batch.push(keys[i]);
    }
    this.inFlight++;
    const gen = this.generation;
    const q = parseListKey(list);
    this.api
      .list({ accountId: q.accountId, folderId: q.folderId, cursor: anchor?.cursor ?? "", limit: end - from + 1, unreadOnly: q.unreadOnly, flaggedOnly: q.flaggedOnly })
      .then(
        (page) => {
          if (gen === this.generation) this.land(list, page, batch, end - from + 1);
        },
        (err: unknown) => this.log("List failed while bringing back rows", normalizeError(err).message),
      )
      .finally(() => {
        this.inFlight--;
        for (const k of batch) this.asked.delete(k);
        if (gen === this.generation) this.fill();
      });
  }

  private land(list: ListKey, page: ListPage, batch: MessageKey[], limit: number): void {
    const items: MessageSummary[] = page.items ?? [];
    const last = items[items.length - 1];
    if (last) this.anchors.note(list, last, page.nextCursor);
    this.store.setState((s) => {
      const l = s.lists[list];
      if (!l) return {};
      const members = membersOf(l.keys);
      const draft = s.entities.edit();
      for (const m of items) {
        const k = summaryKey(m);
        if (!members.has(k) || draft.has(k)) continue;
        // The seen mark kept for the key follows the flag events that came
        // while the answer travelled.
        const seen = draft.seen(k);
        draft.set(k, seen === undefined || seen === m.seen ? m : { ...m, seen });
      }
      return { entities: draft.done() };
    });
    // Keys of the call that the answer passed over are not asked for again.
    const s = this.store.getState();
    const keys = s.lists[list]?.keys;
    if (keys && keys === this.passed.keys) {
      const short = items.length < limit;
      for (const k of batch) {
        if (s.entities.has(k)) continue;
        const p = placeOf(k, s.entities);
        if (p && (short || (last && compareMessages(last, p) > 0))) this.passed.set.add(k);
      }
    }
    this.releaseFar();
  }

  // Lets the far summaries go once the store holds more than HOLD_LIMIT; soon
  // after a change of the store (not within its notification).
  queueRelease(): void {
    if (this.releaseQueued || !worthLettingGo(this.store.getState())) return;
    this.releaseQueued = true;
    queueMicrotask(() => {
      this.releaseQueued = false;
      this.releaseFar();
    });
  }

  releaseFar(): void {
    const s = this.store.getState();
    if (!worthLettingGo(s)) return;
    const lk = listKey(s.view.query);
    const keys = s.lists[lk]?.keys ?? [];
    const shown = this.shown && this.shown.list === lk ? this.shown : { first: 0, last: 0 };
    const keep = new Set<MessageKey>();
    const to = Math.min(keys.length, shown.last + KEEP);
    for (let j = Math.max(0, shown.first - KEEP); j < to; j++) keep.add(keys[j]);
    this.store.setState((st) => ({ entities: letGoFar(st, keep) }));
  }
}
