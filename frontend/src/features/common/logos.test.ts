import { afterEach, describe, expect, it, vi } from "vitest";
import type { SenderLogo } from "../../generated/models";
import { deferred } from "../../testing/fixtures";
import { createLogoStore, LOOKUP_FALLBACK_MS } from "./logos";

const flush = () => new Promise((r) => setTimeout(r, 0));
const logo = (domain: string, dataUrl: string) => ({ domain, dataUrl }) as SenderLogo;

function watched() {
  const logos = createLogoStore();
  let notes = 0;
  logos.subscribe(() => notes++);
  return { logos, notes: () => notes };
}

describe("the sender logo store", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("tells its readers only of a change, and keeps its state when nothing changes", () => {
    const { logos, notes } = watched();
    logos.set("a.test", "data:a");
    const after = logos.getState();
    logos.set("a.test", "data:a");
    logos.update(logo("A.Test ", "data:a"));
    logos.update(logo("", "data:x"));
    expect(notes()).toBe(1);
    expect(logos.getState()).toBe(after);
    logos.set("a.test", "");
    expect([notes(), logos.get("a.test")]).toEqual([2, ""]);
  });

  it("keeps the newest 1024 domains", () => {
    const { logos } = watched();
    for (let i = 0; i <= 1024; i++) logos.set("d" + i + ".test", "data:" + i);
    expect(logos.get("d0.test")).toBeUndefined();
    expect(logos.get("d1.test")).toBe("data:1");
    expect(logos.get("d1024.test")).toBe("data:1024");
    expect(logos.getState().byDomain.size).toBe(1024);
    // A new logo for a kept domain keeps its place in the line.
    logos.set("d1.test", "data:new");
    logos.set("e.test", "data:e");
    expect(logos.get("d1.test")).toBeUndefined();
    expect(logos.get("d2.test")).toBe("data:2");
  });

  it("asks once per domain, and a domain answered under another name follows that name's updates", async () => {
    const { logos, notes } = watched();
    const answers: ReturnType<typeof deferred<SenderLogo>>[] = [];
    const ask = vi.fn(() => {
      const d = deferred<SenderLogo>();
      answers.push(d);
      return d.promise;
    });
    logos.lookup("ann@mail.shop.test", ask);
    logos.lookup("bob@mail.shop.test", ask);
    expect(ask).toHaveBeenCalledTimes(1);
    answers[0].resolve(logo("shop.test", "data:shop"));
    await flush();
    expect([logos.get("mail.shop.test"), logos.get("shop.test")]).toEqual(["data:shop", "data:shop"]);
    logos.lookup("carl@mail.shop.test", ask);
    expect(ask).toHaveBeenCalledTimes(1);

    const before = notes();
    logos.update(logo("shop.test", "data:shop2"));
    expect([logos.get("mail.shop.test"), logos.get("shop.test")]).toEqual(["data:shop2", "data:shop2"]);
    expect(notes()).toBe(before + 1);
  });

  it.each([
    ["a failed lookup", (d: ReturnType<typeof deferred<SenderLogo>>) => d.reject(new Error("down"))],
    ["an answer that never comes", () => vi.advanceTimersByTime(LOOKUP_FALLBACK_MS)],
  ])("%s leaves the domain without a logo", async (_what, settle) => {
    vi.useFakeTimers();
    const { logos } = watched();
    const d = deferred<SenderLogo>();
    logos.lookup("x@slow.test", () => d.promise);
    expect(logos.get("slow.test")).toBeUndefined();
    settle(d);
    await vi.advanceTimersByTimeAsync(0);
    expect(logos.get("slow.test")).toBe("");
  });

  it("a lookup that throws at once leaves the domain without a logo", async () => {
    const { logos } = watched();
    logos.lookup("x@bad.test", () => {
      throw new Error("no bridge");
    });
    await flush();
    expect(logos.get("bad.test")).toBe("");
  });
});
