import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { fnv1a, fnv1aBytes, fnv1aUnits, methodId, type BoundService } from "./fnv";
import { colourSlot } from "./format";

describe("FNV-1a, 32 bits", () => {
  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    ["abc", 440920331],
  ])("of the ASCII text %j is the same over bytes and over code units", (text, hash) => {
    expect(fnv1a(text)).toBe(hash);
    expect(fnv1aUnits(text)).toBe(hash);
    expect(fnv1aBytes(new TextEncoder().encode(text))).toBe(hash);
  });

  it.each([
    // ø is C3 B8 in UTF-8 and the one unit F8; 😀 is F0 9F 98 80 and D83D DE00.
    ["ø", 228445694, 2097907463],
    ["😀", 866293256, 3409036472],
    // A lone surrogate is hashed as the bytes of U+FFFD, as an encoder writes it.
    ["\ud83d", fnv1a("\ufffd"), fnv1aUnits("\ud83d")],
  ])("of %j differs between its UTF-8 bytes and its code units", (text, bytes, units) => {
    expect(fnv1a(text)).toBe(bytes);
    expect(fnv1aUnits(text)).toBe(units);
  });

  it("over code units from an offset hashes only the rest", () => {
    expect(fnv1aUnits("account/7/123", 8)).toBe(fnv1aUnits("7/123"));
    expect(fnv1aUnits("abc", 3)).toBe(0x811c9dc5);
  });

  it("is always an unsigned 32-bit number", () => {
    for (const text of ["", "a", "zzzzzzzz", "ÿÿÿÿ", "x".repeat(1000)]) {
      for (const h of [fnv1a(text), fnv1aUnits(text)]) {
        expect(Number.isInteger(h) && h >= 0 && h < 2 ** 32).toBe(true);
      }
    }
  });
});

describe("ids and slots built on it", () => {
  it.each([
    // The ids the generated bindings call.
    ["MailService", "Open", 2608202966],
    ["MailService", "List", 3671353410],
    ["ComposeService", "Send", 1110788947],
  ] as const)("%s.%s is called by %i", (service, method, id) => {
    expect(methodId(service, method)).toBe(id);
  });

  it("every id of the generated bindings is the hash of its service and method", () => {
    const text = readFileSync(new URL("../generated/bindings.ts", import.meta.url), "utf8");
    const found: { name: string; id: number; computed: number }[] = [];
    let service: BoundService | "" = "";
    for (const line of text.split("\n")) {
      const s = /^export const (\w+Service) = \{/.exec(line);
      if (s) service = s[1] as BoundService;
      const m = /^ {2}(\w+)\(/.exec(line);
      if (m && service) found.push({ name: service + "." + m[1], id: -1, computed: methodId(service, m[1]) });
      const id = /callByID<.*?>\((\d+)/.exec(line);
      if (id && found.length) found[found.length - 1].id = Number(id[1]);
    }
    expect(found.length).toBe(49);
    expect(found.filter((f) => f.id !== f.computed)).toEqual([]);
  });

  it("the initials' colour slot hashes code units, so a non-ASCII address keeps its slot", () => {
    expect(colourSlot("ø")).toBe(2097907463 % 8);
    expect(colourSlot("😀")).toBe(3409036472 % 8);
  });
});
