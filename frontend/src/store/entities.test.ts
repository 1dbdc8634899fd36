import { describe, expect, it } from "vitest";
import { summary } from "../testing/fixtures";
import { EntityMap } from "./entities";
import { dropKeys, handOver, membersOf } from "./membership";
import { mergeKeys, sortKeys } from "./order";
import { messageKey } from "./keys";

const A = "a/b:c"; // an account id holding "/" and ":"
const many = (n: number, folderId = 1) => Array.from({ length: n }, (_, i) => summary(A, folderId, i + 1));

describe("EntityMap", () => {
  it("a draft's changes leave the map it came from as it was", () => {
    const base = EntityMap.of(many(5000));
    const d = base.edit();
    d.set(messageKey(A, 1, 1), summary(A, 1, 1, { seen: true }));
    d.set(messageKey(A, 1, 9999), summary(A, 1, 9999));
    d.delete(messageKey(A, 1, 2));
    const next = d.done();
    expect([base.size, base.get(messageKey(A, 1, 1))!.seen, base.has(messageKey(A, 1, 9999)), base.has(messageKey(A, 1, 2))]).toEqual([5000, false, false, true]);
    expect([next.size, next.get(messageKey(A, 1, 1))!.seen, next.has(messageKey(A, 1, 9999)), next.has(messageKey(A, 1, 2))]).toEqual([5000, true, true, false]);
    // Every key once, in both.
    expect(new Set(next.keys()).size).toBe(5000);
    expect([...base.values()].length).toBe(5000);
  });

  it.each([
    ["a draft without changes", (m: EntityMap) => m.edit().done()],
    ["setting the summary it holds", (m: EntityMap) => m.with(messageKey(A, 1, 3), m.get(messageKey(A, 1, 3))!)],
    ["removing keys it lacks", (m: EntityMap) => m.without([messageKey(A, 1, 77), messageKey(A, 2, 1)])],
    ["removing nothing", (m: EntityMap) => m.without([])],
  ])("%s gives the very same map", (_, change) => {
    const m = EntityMap.of(many(10));
    expect(change(m)).toBe(m);
  });

  it("a draft goes on after done() without changing the map it gave", () => {
    const d = EntityMap.EMPTY.edit();
    d.set("k1", summary(A, 1, 1));
    const first = d.done();
    d.set("k2", summary(A, 1, 2));
    d.delete("k1");
    const second = d.done();
    expect([[...first.keys()], [...second.keys()], EntityMap.EMPTY.size]).toEqual([["k1"], ["k2"], 0]);
  });

  it("size follows adds, overwrites and deletes; emptied maps read as empty", () => {
    const d = EntityMap.EMPTY.edit();
    for (const m of many(300)) d.set(m.key, m);
    d.set(messageKey(A, 1, 5), summary(A, 1, 5, { flagged: true }));
    expect(d.size).toBe(300);
    for (const m of many(300)) expect(d.delete(m.key)).toBe(true);
    expect(d.delete(messageKey(A, 1, 5))).toBe(false);
    const out = d.done();
    expect([out.size, [...out.entries()]]).toEqual([0, []]);
  });

  it("of() keys a summary without a key by its reference, the later of two wins", () => {
    const m = EntityMap.of([summary(A, 1, 3, { key: "" }), summary(A, 1, 3, { key: "", seen: true })]);
    expect([m.size, m.get(messageKey(A, 1, 3))?.seen]).toEqual([1, true]);
  });
});

describe("list membership", () => {
  it("the key set moves to the derived array; the old array, asked again, answers for itself", () => {
    const prev = ["x", "y", "z"];
    expect(membersOf(prev).has("y")).toBe(true);
    const next = dropKeys(prev, new Set(["y"]), 1);
    next.unshift("w");
    handOver(prev, next, ["w"], ["y"]);
    expect([membersOf(next).has("y"), membersOf(next).has("w")]).toEqual([false, true]);
    expect([membersOf(prev).has("y"), membersOf(prev).has("w")]).toEqual([true, false]);
  });

  it.each([
    ["exact count", ["a", "b", "c", "d"], ["b", "d"], 2, ["a", "c"]],
    ["count too high", ["a", "b", "c"], ["b"], 3, ["a", "c"]],
    ["count too low", ["a", "b", "c"], ["b"], 0, ["a", "c"]],
    ["nothing held", ["a"], ["q"], 0, ["a"]],
  ])("dropKeys: %s", (_, keys, gone, held, want) => {
    expect(dropKeys(keys, new Set(gone), held)).toEqual(want);
  });
});

describe("mergeKeys", () => {
  const ents = EntityMap.of([...many(10), summary(A, 2, 5)]);
  const k = (uid: number, f = 1) => messageKey(A, f, uid);
  const e = (uid: number, f = 1) => [k(uid, f), ents.get(k(uid, f))!] as const;

  it.each([
    ["into an empty list, any order in", [], [e(2), e(9), e(5)], [k(9), k(5), k(2)]],
    ["newest first, oldest last", [k(8), k(5), k(3)], [e(10), e(1)], [k(10), k(8), k(5), k(3), k(1)]],
    ["between rows, several at one place", [k(9), k(2)], [e(4), e(7), e(5)], [k(9), k(7), k(5), k(4), k(2)]],
    ["same date: the higher folder first", [k(6), k(4)], [e(5, 2)], [k(6), k(5, 2), k(4)]],
    ["before rows without a summary", [k(9), "gone/1/1"], [e(3)], [k(9), k(3), "gone/1/1"]],
  ])("%s", (_, keys, add, want) => {
    const out = mergeKeys(keys, add, ents);
    expect(out).toEqual(want);
    expect(out).toEqual(sortKeys(out, ents));
  });

  it("leaves the given array as it was", () => {
    const keys = [k(9), k(2)];
    mergeKeys(keys, [e(5)], ents);
    expect(keys).toEqual([k(9), k(2)]);
  });
});

describe("summaries let go", () => {
  it("keep their key's place, seen mark and count; a summary set again is held again", () => {
    const all = many(50).map((m) => (m.uid % 2 ? { ...m, seen: true } : m));
    const base = EntityMap.of(all);
    const keys = sortKeys(all.map((m) => m.key), base);
    const d = base.edit();
    for (const m of all) if (m.uid > 10) d.release(m.key);
    d.markSeen(messageKey(A, 1, 20), true);
    const out = d.done();
    expect([out.size, base.size, out.get(messageKey(A, 1, 30)), out.has(messageKey(A, 1, 30)), out.knows(messageKey(A, 1, 30))]).toEqual([10, 50, undefined, false, true]);
    expect([out.sortDate(messageKey(A, 1, 30)), out.seen(messageKey(A, 1, 31)), out.seen(messageKey(A, 1, 30)), out.seen(messageKey(A, 1, 20))]).toEqual([30_000, true, false, true]);
    expect([...out.knownKeys()].length).toBe(50);
    // The lists order, insert and sort around them as before.
    expect(sortKeys([...keys].reverse(), out)).toEqual(keys);
    const fresh = summary(A, 1, 99, { internalDate: 30_500 });
    expect(mergeKeys(keys, [[fresh.key, fresh]], out)).toEqual(mergeKeys(keys, [[fresh.key, fresh]], base));
    // Set again: held; deleted: forgotten, mark and all.
    const again = out.with(messageKey(A, 1, 30), all[29]);
    expect([again.size, again.get(messageKey(A, 1, 30))]).toEqual([11, all[29]]);
    const gone = again.without([messageKey(A, 1, 30), messageKey(A, 1, 40)]);
    expect([gone.knows(messageKey(A, 1, 30)), gone.knows(messageKey(A, 1, 40)), gone.size, [...gone.knownKeys()].length]).toEqual([false, false, 10, 48]);
  });
});
