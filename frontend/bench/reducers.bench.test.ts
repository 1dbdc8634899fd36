// Reducer costs at the sizes a large mailbox reaches. Prints figures; asserts
// only that the work was done.
import { expect, it } from "vitest";
import { EntityMap } from "../src/store/entities";
import { listKey, messageKey } from "../src/store/keys";
import { reduceRemoved, reduceUpserted } from "../src/store/reducers";
import { EMPTY_LIST, initialView, type Slices } from "../src/store/state";
import { folder, summary } from "../src/testing/fixtures";
import type { MessageSummary } from "../src/generated/models";

const A = "acct";
const N = Number(process.env.BENCH_ENTITIES ?? 100_000);
const LK = listKey({ accountId: A, folderId: 1, unreadOnly: false, flaggedOnly: false });

function big(): Slices {
  const all: MessageSummary[] = [];
  const keys: string[] = [];
  for (let uid = N; uid >= 1; uid--) {
    const m = summary(A, 1, uid);
    all.push(m);
    keys.push(m.key);
  }
  return {
    entities: EntityMap.of(all),
    details: {},
    lists: { [LK]: { ...EMPTY_LIST, keys, nextCursor: "" } },
    folders: { 1: folder(A, 1, "inbox", { total: N, cached: N }) },
    statuses: {},
    view: { ...initialView(), query: { accountId: A, folderId: 1, unreadOnly: false, flaggedOnly: false } },
  };
}

function time(fn: () => void): number {
  const t = performance.now();
  fn();
  return performance.now() - t;
}

function report(name: string, ms: number[], goal: string) {
  const sorted = [...ms].sort((a, b) => a - b);
  const mean = ms.reduce((a, b) => a + b, 0) / ms.length;
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? sorted.at(-1)!;
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: mean ${mean.toFixed(2)} ms, median ${median.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${sorted.at(-1)!.toFixed(2)} ms (goal ${goal})`);
}

it("upserts, unchanged events and removals", () => {
  let s = big();
  // 100 events of 100 new summaries each, newer than everything held.
  const per: number[] = [];
  let uid = N + 1;
  for (let e = 0; e < 100; e++) {
    const msgs = Array.from({ length: 100 }, () => summary(A, 1, uid++));
    per.push(time(() => (s = reduceUpserted(s, { accountId: A, folderId: 1, role: "inbox", reason: "new", messages: msgs }))));
  }
  // The first event on a list also builds the set of its keys, kept from then on.
  report(`upsert of 100 summaries into ${N} entities and a ${N}-key list, first event`, per.slice(0, 1), "—");
  report(`upsert of 100 summaries into ${N} entities and a ${N}-key list, per event`, per.slice(1), "≤ 10 ms");
  expect(s.lists[LK].keys.length).toBe(N + 10_000);

  // The same summaries again: nothing changes.
  const again = Array.from({ length: 100 }, (_, i) => s.entities.get(messageKey(A, 1, N + 1 + i))!);
  const same: number[] = [];
  for (let e = 0; e < 100; e++) {
    const before = s;
    same.push(time(() => (s = reduceUpserted(s, { accountId: A, folderId: 1, role: "inbox", reason: "sync", messages: again.map((m) => ({ ...m })) }))));
    expect(s).toBe(before);
  }
  report("unchanged event (same state)", same, "≤ 1 ms");

  const rm: number[] = [];
  for (let e = 0; e < 20; e++) {
    const uids = Array.from({ length: 100 }, (_, i) => 1 + e * 100 + i);
    rm.push(time(() => (s = reduceRemoved(s, { accountId: A, folderId: 1, uids, all: false }))));
  }
  report("removing 100 keys", rm, "—");

  // `all` of a 10,000-message folder beside the big one.
  const d = s.entities.edit();
  for (let u = 1; u <= 10_000; u++) d.set(messageKey(A, 2, u), summary(A, 2, u));
  s = { ...s, entities: d.done() };
  s.lists[listKey({ accountId: A, folderId: 2, unreadOnly: false, flaggedOnly: false })] = {
    ...EMPTY_LIST,
    keys: Array.from({ length: 10_000 }, (_, i) => messageKey(A, 2, 10_000 - i)),
  };
  const all = time(() => (s = reduceRemoved(s, { accountId: A, folderId: 2, uids: [], all: true })));
  report("removal with all of 10,000", [all], "—");
});
