// @vitest-environment jsdom
// The theme button with browser storage refused: it follows what it set.
import { afterEach, describe, expect, it } from "vitest";
import { THEME_KEY, setTheme, toggleTheme } from "./theme";

const own = Object.getOwnPropertyDescriptor(window, "localStorage");
afterEach(() => {
  if (own) Object.defineProperty(window, "localStorage", own);
  else delete (window as { localStorage?: unknown }).localStorage;
});

describe("theme", () => {
  it.each([
    ["refused", () => {
      throw new DOMException("denied", "SecurityError");
    }],
    ["dropping every write", () => ({ getItem: () => null, setItem: () => {}, removeItem: () => {} })],
  ])("with storage %s the toggle goes dark, light, dark", (_, storage) => {
    Object.defineProperty(window, "localStorage", { get: storage, configurable: true });
    setTheme("system");
    const seen: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      toggleTheme();
      seen.push(document.documentElement.getAttribute("data-theme"));
    }
    expect(seen).toEqual(["dark", "light", "dark"]);
  });

  it("with storage the choice is kept", () => {
    setTheme("system");
    toggleTheme();
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
    toggleTheme();
    expect(localStorage.getItem(THEME_KEY)).toBe("light");
    setTheme("system");
    expect(localStorage.getItem(THEME_KEY)).toBeNull();
  });
});
