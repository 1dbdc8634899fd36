// The store's message summaries by key: an immutable map that is cheap to
// change. Keys are spread over a fixed number of buckets; a change copies the
// bucket table (a few thousand pointers) and the buckets it touches, never the
// whole map, so an event of a hundred summaries into a hundred thousand costs
// the same as into a hundred.
import type { MessageSummary } from "../generated/models";
import { fnv1aUnits } from "../lib/fnv";
import { summaryKey, type MessageKey } from "./keys";

const BITS = 11;
const BUCKETS = 1 << BITS;
const MASK = BUCKETS - 1;

type Bucket = Map<MessageKey, MessageSummary>;

// FNV-1a over the key's last characters: the UID and folder at the end are
// what tells keys apart, and a bounded loop keeps long account ids cheap.
function bucketOf(k: MessageKey): number {
  const h = fnv1aUnits(k, k.length > 16 ? k.length - 16 : 0);
  return (h ^ (h >>> 15)) & MASK;
}

// What the order helpers need: a lookup by key.
export interface EntityLookup {
  get(key: MessageKey): MessageSummary | undefined;
}

export class EntityMap implements EntityLookup, Iterable<[MessageKey, MessageSummary]> {
  static readonly EMPTY: EntityMap = new EntityMap(new Array<Bucket | undefined>(BUCKETS).fill(undefined), 0);

  // Buckets are never changed once the map is built.
  private constructor(
    private readonly buckets: readonly (Bucket | undefined)[],
    readonly size: number,
  ) {}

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

  get(key: MessageKey): MessageSummary | undefined {
    return this.buckets[bucketOf(key)]?.get(key);
  }

  has(key: MessageKey): boolean {
    return this.buckets[bucketOf(key)]?.has(key) ?? false;
  }

  *entries(): IterableIterator<[MessageKey, MessageSummary]> {
    for (const b of this.buckets) if (b) yield* b.entries();
  }

  *keys(): IterableIterator<MessageKey> {
    for (const b of this.buckets) if (b) yield* b.keys();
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

  // A copy without the keys (the very same map when it holds none of them).
  without(keys: Iterable<MessageKey>): EntityMap {
    const d = this.edit();
    for (const k of keys) d.delete(k);
    return d.done();
  }

  // A draft to change; `done()` gives the new map, or this one when nothing changed.
  edit(): EntityDraft {
    return new EntityDraft(this);
  }

  // Plain object of every summary, for tests and debugging.
  toRecord(): Record<MessageKey, MessageSummary> {
    const out: Record<MessageKey, MessageSummary> = {};
    this.forEach((m, k) => (out[k] = m));
    return out;
  }

  /** @internal */
  static build(buckets: (Bucket | undefined)[], size: number): EntityMap {
    return new EntityMap(buckets, size);
  }

  /** @internal */
  bucketTable(): readonly (Bucket | undefined)[] {
    return this.buckets;
  }
}

// A copy-on-write edit of an EntityMap: the bucket table is copied on the first
// change, each bucket on its first change.
export class EntityDraft implements EntityLookup {
  private buckets: (Bucket | undefined)[] | null = null;
  private owned: Uint8Array | null = null;
  private count: number;

  constructor(private base: EntityMap) {
    this.count = base.size;
  }

  get size(): number {
    return this.count;
  }

  get changed(): boolean {
    return this.buckets !== null;
  }

  private table(): readonly (Bucket | undefined)[] {
    return this.buckets ?? this.base.bucketTable();
  }

  get(key: MessageKey): MessageSummary | undefined {
    return this.table()[bucketOf(key)]?.get(key);
  }

  has(key: MessageKey): boolean {
    return this.table()[bucketOf(key)]?.has(key) ?? false;
  }

  private writable(i: number): Bucket {
    if (!this.buckets) {
      this.buckets = this.base.bucketTable().slice();
      this.owned = new Uint8Array(BUCKETS);
    }
    let b = this.buckets[i];
    if (!this.owned![i]) {
      b = b ? new Map(b) : new Map();
      this.buckets[i] = b;
      this.owned![i] = 1;
    }
    return b!;
  }

  set(key: MessageKey, m: MessageSummary): void {
    const i = bucketOf(key);
    const cur = this.table()[i];
    if (cur?.get(key) === m && cur.has(key)) return;
    const b = this.writable(i);
    if (!b.has(key)) this.count++;
    b.set(key, m);
  }

  delete(key: MessageKey): boolean {
    const i = bucketOf(key);
    if (!this.table()[i]?.has(key)) return false;
    const b = this.writable(i);
    b.delete(key);
    this.count--;
    return true;
  }

  // The new map; the draft then goes on from it, copying afresh.
  done(): EntityMap {
    if (!this.buckets) return this.base;
    const table = this.buckets;
    for (let i = 0; i < BUCKETS; i++) if (this.owned![i] && table[i]!.size === 0) table[i] = undefined;
    this.base = EntityMap.build(table, this.count);
    this.buckets = null;
    this.owned = null;
    return this.base;
  }
}
