// What keeping the open compose sheets in the program costs while typing:
// each key's extra work (the store's subscriber that notes a change) and
// each write's (the copy made once a second: the sheets as JSON text), for
// bodies of several sizes. Prints figures; asserts only that work was done.
import { expect, it } from "vitest";
import { newComposeRequest } from "../src/api/facades";
import type { KeepApi } from "../src/page/keeper";
import { createPendingInputs } from "../src/features/compose/pending";
import { keepSheets, sheetsCopy } from "../src/features/compose/sheetBackup";
import { createAppStore, type AppStore } from "../src/store/appStore";
import { account } from "../src/testing/fixtures";
import { loadAverage } from "./benchenv";

const KEYS = 2000;

function report(name: string, ms: number[]) {
  const sorted = [...ms].sort((a, b) => a - b);
  const mean = ms.reduce((a, b) => a + b, 0) / ms.length;
  const median = sorted[Math.floor(sorted.length / 2)];
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? sorted.at(-1)!;
  console.log(`${name}: mean ${(mean * 1000).toFixed(1)} µs, median ${(median * 1000).toFixed(1)} µs, p95 ${(p95 * 1000).toFixed(1)} µs`);
}

function storeWithSheets(bodyBytes: number): { store: AppStore; id: string } {
  const store = createAppStore(null);
  store.setAccounts([account("a1")]);
  const acct = store.getState().accounts.a1;
  for (let i = 0; i < 3; i++) store.openSheet({ ...newComposeRequest(acct, ["x@example.com"]), text: "y".repeat(bodyBytes) });
  const id = store.openSheet({ ...newComposeRequest(acct, ["x@example.com"]), text: "z".repeat(bodyBytes) });
  return { store, id };
}

// Types KEYS keys into the open sheet; each key's time.
function typeKeys(store: AppStore, id: string): number[] {
  const out: number[] = [];
  for (let k = 0; k < KEYS; k++) {
    const t = performance.now();
    const sh = store.getState().compose.sheets[id];
    store.updateSheet(id, { request: { ...sh.request, text: sh.request.text + "a" }, dirty: true });
    out.push(performance.now() - t);
  }
  return out;
}

it("keys and writes", async () => {
  console.log(`keeping the sheets; load average ${loadAverage()}`);
  let writes = 0;
  const api: KeepApi = {
    keep: (() => {
      writes++;
      return Promise.resolve();
    }) as unknown as KeepApi["keep"],
    kept: (() => Promise.resolve("")) as unknown as KeepApi["kept"],
  };
  for (const bytes of [1_000, 100_000, 1_000_000]) {
    const plain = storeWithSheets(bytes);
    const without = typeKeys(plain.store, plain.id);
    const kept = storeWithSheets(bytes);
    const stop = keepSheets(kept.store, createPendingInputs(), { api, delayMs: 1000, restarted: true });
    await new Promise((r) => setTimeout(r, 0));
    const withKeeper = typeKeys(kept.store, kept.id);
    report(`a key, 4 sheets of ${bytes} characters, without the copy`, without);
    report(`a key, 4 sheets of ${bytes} characters, with the copy`, withKeeper);
    const copies: number[] = [];
    for (let i = 0; i < 20; i++) {
      // A key typed into the open sheet since the last write.
      const sh = kept.store.getState().compose.sheets[kept.id];
      kept.store.updateSheet(kept.id, { request: { ...sh.request, text: sh.request.text + "b" } });
      const t = performance.now();
      const text = sheetsCopy(kept.store, createPendingInputs());
      copies.push(performance.now() - t);
      expect(text.length).toBeGreaterThan(bytes * 4);
    }
    report(`the copy of 4 sheets of ${bytes} characters, one changed (written once a second while typing)`, copies);
    stop();
  }
  expect(writes).toBe(0); // keys above were typed within the first second
});
