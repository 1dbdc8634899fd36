// The store's message summaries by key: an immutable map that is cheap to
// change. Keys are spread over a fixed number of buckets; a change copies the
// bucket table (a few thousand pointers) and the buckets it touches, never the
// whole map, so an event of a hundred summaries into a hundred thousand costs
// the same as into a hundred.
//
// A summary can be let go (`release`): the map then keeps for its key only a
// number, its place in message order (the internal date) and whether it was
// seen, so that lists still order, insert and count around it; `get` and
// `has` no longer find it until a summary of the key is set again. A list of a
// hundred thousand keys thus holds only the summaries of the rows near the
// view (store/residency.ts and the list's window decide which). The marks
// live in a table of their own, so that the summaries' buckets stay small and
// cheap to copy; a key's mark stays when its summary comes back, and is
// brought up to date when the summary goes again.
import type { MessageSummary } from "../generated/models";
import { fnv1aUnits } from "../lib/fnv";
import { summaryKey, type MessageKey } from "./keys";

const BITS = 11;
const BUCKETS = 1 << BITS;
const MASK = BUCKETS - 1;

type Bucket = Map<MessageKey, MessageSummary>;
// The mark of a summary let go: internal date × 2 + seen.
type MarkBucket = Map<MessageKey, number>;
type Table<B> = readonly (B | undefined)[];

function markOf(m: MessageSummary): number {
  return m.internalDate * 2 + (m.seen ? 1 : 0);
}

// FNV-1a over the key's last characters: the UID and folder at the end are
// what tells keys apart, and a bounded loop keeps long account ids cheap.
function bucketOf(k: MessageKey): number {
  const h = fnv1aUnits(k, k.length > 16 ? k.length - 16 : 0);
  return (h ^ (h >>> 15)) & MASK;
}

// What the order helpers need: a lookup by key, and the internal date of a
// key whose summary was let go.
export interface EntityLookup {
  get(key: MessageKey): MessageSummary | undefined;
  sortDate(key: MessageKey): number | undefined;
}

const NO_BUCKETS: Table<never> = Object.freeze(new Array<undefined>(BUCKETS).fill(undefined));

// Reads shared by the map and its draft.
abstract class Reads implements EntityLookup {
  protected abstract summaries(): Table<Bucket>;
  protected abstract markTable(): Table<MarkBucket>;

  get(key: MessageKey): MessageSummary | undefined {
    return this.summaries()[bucketOf(key)]?.get(key);
  }

  // Whether the summary is held.
  has(key: MessageKey): boolean {
    return this.summaries()[bucketOf(key)]?.has(key) ?? false;
  }

  // Whether the key is known: its summary held or let go.
  knows(key: MessageKey): boolean {
    const i = bucketOf(key);
    return (this.summaries()[i]?.has(key) ?? false) || (this.markTable()[i]?.has(key) ?? false);
  }

  // The key's internal date, its summary held or let go.
  sortDate(key: MessageKey): number | undefined {
    const i = bucketOf(key);
    const m = this.summaries()[i]?.get(key);
    if (m) return m.internalDate;
    const mark = this.markTable()[i]?.get(key);
    return mark === undefined ? undefined : Math.floor(mark / 2);
  }

  // Whether the key's message was seen, its summary held or let go.
  seen(key: MessageKey): boolean | undefined {
    const i = bucketOf(key);
    const m = this.summaries()[i]?.get(key);
    if (m) return m.seen;
    const mark = this.markTable()[i]?.get(key);
    return mark === undefined ? undefined : mark % 2 !== 0;
  }
}

export class EntityMap extends Reads implements Iterable<[MessageKey, MessageSummary]> {
  static readonly EMPTY: EntityMap = new EntityMap(NO_BUCKETS, NO_BUCKETS, 0, 0);

  // Buckets are never changed once the map is built.
  private constructor(
    private readonly buckets: Table<Bucket>,
    private readonly marks: Table<MarkBucket>,
    // The summaries held.
    readonly size: number,
    // The marks of summaries let go (some may belong to summaries held again).
    readonly marked: number,
  ) {
    super();
  }

  protected summaries(): Table<Bucket> {
    return this.buckets;
  }

  protected markTable(): Table<MarkBucket> {
    return this.marks;
  }

  // A map of the summaries, keyed by their keys (a later summary of the same key wins).
  static of(summaries: Iterable<MessageSummary>): EntityMap {
    const d = EntityMap.EMPTY.edit();
    for (const m of summaries) d.set(summaryKey(m), m);
    return d.done();
  }

  static fromEntries(entries: Iterable<[MessageKey, MessageSummary]>): EntityMap {
    const d = EntityMap.EMPTY.edit();
    for (const [k, m] of entries) d.set(k, m);
    return d.done();
  }

  *entries(): IterableIterator<[MessageKey, MessageSummary]> {
    for (const b of this.buckets) if (b) yield* b.entries();
  }

  *keys(): IterableIterator<MessageKey> {
    for (const b of this.buckets) if (b) yield* b.keys();
  }

  // Every known key once: those of held summaries and those let go.
  *knownKeys(): IterableIterator<MessageKey> {
    for (let i = 0; i < BUCKETS; i++) {
      const b = this.buckets[i];
      if (b) yield* b.keys();
      const marks = this.marks[i];
      if (marks) for (const k of marks.keys()) if (!b?.has(k)) yield k;
    }
  }

  *values(): IterableIterator<MessageSummary> {
    for (const b of this.buckets) if (b) yield* b.values();
  }

  [Symbol.iterator](): IterableIterator<[MessageKey, MessageSummary]> {
    return this.entries();
  }

  forEach(fn: (m: MessageSummary, k: MessageKey) => void): void {
    for (const b of this.buckets) if (b) b.forEach(fn);
  }

  // A copy with one key set (the very same map when it already holds that summary).
  with(key: MessageKey, m: MessageSummary): EntityMap {
    if (this.get(key) === m) return this;
    const d = this.edit();
    d.set(key, m);
    return d.done();
  }

  // A copy without the keys, held or let go (the very same map when it knows none of them).
  without(keys: Iterable<MessageKey>): EntityMap {
    const d = this.edit();
    for (const k of keys) d.delete(k);
    return d.done();
  }

  // A draft to change; `done()` gives the new map, or this one when nothing changed.
  edit(): EntityDraft {
    return new EntityDraft(this);
  }

  // Plain object of every held summary, for tests and debugging.
  toRecord(): Record<MessageKey, MessageSummary> {
    const out: Record<MessageKey, MessageSummary> = {};
    this.forEach((m, k) => (out[k] = m));
    return out;
  }

  /** @internal */
  static build(buckets: Table<Bucket>, marks: Table<MarkBucket>, size: number, marked: number): EntityMap {
    return new EntityMap(buckets, marks, size, marked);
  }

  /** @internal */
  tables(): [Table<Bucket>, Table<MarkBucket>] {
    return [this.buckets, this.marks];
  }
}

// One table of a draft: copied on its first change, each bucket on its first change.
class CowTable<V> {
  private table: (Map<MessageKey, V> | undefined)[] | null = null;
  private owned: Uint8Array | null = null;

  constructor(private base: Table<Map<MessageKey, V>>) {}

  read(): Table<Map<MessageKey, V>> {
    return this.table ?? this.base;
  }

  get changed(): boolean {
    return this.table !== null;
  }

  writable(i: number): Map<MessageKey, V> {
    if (!this.table) {
      this.table = this.base.slice();
      this.owned = new Uint8Array(BUCKETS);
    }
    let b = this.table[i];
    if (!this.owned![i]) {
      b = b ? new Map(b) : new Map();
      this.table[i] = b;
      this.owned![i] = 1;
    }
    return b!;
  }

  // The table as changed (emptied buckets read as none); the draft then goes on from it.
  done(): Table<Map<MessageKey, V>> {
    if (!this.table) return this.base;
    const t = this.table;
    for (let i = 0; i < BUCKETS; i++) if (this.owned![i] && t[i]!.size === 0) t[i] = undefined;
    this.base = t;
    this.table = null;
    this.owned = null;
    return t;
  }
}

// A copy-on-write edit of an EntityMap.
export class EntityDraft extends Reads {
  private held: CowTable<MessageSummary>;
  private marks: CowTable<number>;
  private count: number;
  private markCount: number;

  constructor(private base: EntityMap) {
    super();
    const [b, m] = base.tables();
    this.held = new CowTable(b);
    this.marks = new CowTable(m);
    this.count = base.size;
    this.markCount = base.marked;
  }

  protected summaries(): Table<Bucket> {
    return this.held.read();
  }

  protected markTable(): Table<MarkBucket> {
    return this.marks.read();
  }

  get size(): number {
    return this.count;
  }

  get changed(): boolean {
    return this.held.changed || this.marks.changed;
  }

  set(key: MessageKey, m: MessageSummary): void {
    const i = bucketOf(key);
    const b = this.held.read()[i];
    if (b?.get(key) === m && b.has(key)) return;
    const w = this.held.writable(i);
    if (!w.has(key)) this.count++;
    w.set(key, m);
  }

  // Lets the key's summary go, keeping its place in message order and its
  // seen mark; false when no summary of the key is held.
  release(key: MessageKey): boolean {
    const i = bucketOf(key);
    const m = this.held.read()[i]?.get(key);
    if (!m) return false;
    this.held.writable(i).delete(key);
    this.count--;
    const mark = markOf(m);
    const had = this.marks.read()[i]?.get(key);
    if (had !== mark) {
      if (had === undefined) this.markCount++;
      this.marks.writable(i).set(key, mark);
    }
    return true;
  }

  // Sets the seen mark of a key whose summary was let go.
  markSeen(key: MessageKey, seen: boolean): void {
    const i = bucketOf(key);
    const mark = this.marks.read()[i]?.get(key);
    if (mark === undefined || this.held.read()[i]?.has(key) || (mark % 2 !== 0) === seen) return;
    this.marks.writable(i).set(key, seen ? mark + 1 : mark - 1);
  }

  // Forgets the key, its summary held or let go.
  delete(key: MessageKey): boolean {
    const i = bucketOf(key);
    let found = false;
    if (this.held.read()[i]?.has(key)) {
      this.held.writable(i).delete(key);
      this.count--;
      found = true;
    }
    if (this.marks.read()[i]?.has(key)) {
      this.marks.writable(i).delete(key);
      this.markCount--;
      found = true;
    }
    return found;
  }

  // The new map; the draft then goes on from it, copying afresh.
  done(): EntityMap {
    if (!this.changed) return this.base;
    this.base = EntityMap.build(this.held.done(), this.marks.done(), this.count, this.markCount);
    return this.base;
  }
}
