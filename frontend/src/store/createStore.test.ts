import { describe, expect, it } from "vitest";
import { createStore } from "./createStore";

function counted() {
  const store = createStore({ a: 0, b: 0 });
  const seen: { a: number; b: number }[] = [];
  store.subscribe(() => seen.push(store.getState()));
  return { store, seen };
}

describe("batch", () => {
  it("writes inside are read at once and reach the subscribers in one call, with the last state", () => {
    const { store, seen } = counted();
    const inside = store.batch(() => {
      store.setState({ a: 1 });
      store.setState((s) => ({ b: s.a + 1 }));
      return store.getState();
    });
    expect(inside).toEqual({ a: 1, b: 2 });
    expect(seen).toEqual([{ a: 1, b: 2 }]);
  });

  it("nested batches notify once, when the outermost returns; a batch without a change notifies nobody", () => {
    const { store, seen } = counted();
    store.batch(() => {
      store.batch(() => store.setState({ a: 1 }));
      expect(seen).toEqual([]);
      store.setState({ b: 1 });
    });
    expect(seen).toEqual([{ a: 1, b: 1 }]);
    store.batch(() => store.setState({ a: 1 }));
    expect(seen).toHaveLength(1);
    // Writes after a batch notify one by one again.
    store.setState({ a: 2 });
    store.setState({ a: 3 });
    expect(seen.map((s) => s.a)).toEqual([1, 2, 3]);
  });

  it("a batch that throws still hands its changes on, and later writes are not held", () => {
    const { store, seen } = counted();
    expect(() =>
      store.batch(() => {
        store.setState({ a: 5 });
        throw new Error("boom");
      }),
    ).toThrow("boom");
    expect(seen).toEqual([{ a: 5, b: 0 }]);
    store.setState({ b: 1 });
    expect(seen).toHaveLength(2);
  });
});
