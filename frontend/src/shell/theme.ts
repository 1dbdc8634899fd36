// The light and dark themes: the stored setting, the effective theme, and the
// document attribute that selects the stylesheet's values.
import { readStored, writeStored } from "../lib/storage";

export const THEME_KEY = "orvesta.theme.v1";

export type ThemeSetting = "light" | "dark" | "system";
export type Theme = "light" | "dark";

const listeners = new Set<() => void>();

export function readTheme(): ThemeSetting {
  const v = readStored(THEME_KEY);
  return v === "light" || v === "dark" ? v : "system";
}

function darkQuery(): MediaQueryList | null {
  try {
    return typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
  } catch {
    return null;
  }
}

export function prefersDark(): boolean {
  return !!darkQuery()?.matches;
}

export function effectiveTheme(setting: ThemeSetting = readTheme(), dark: boolean = prefersDark()): Theme {
  if (setting === "system") return dark ? "dark" : "light";
  return setting;
}

export function applyTheme(setting: ThemeSetting = readTheme()): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  if (setting === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", setting);
}

export function setTheme(setting: ThemeSetting): void {
  writeStored(THEME_KEY, setting === "system" ? null : setting);
  applyTheme(setting);
  for (const l of [...listeners]) l();
}

// Sets the opposite of the effective theme (so "system" becomes an explicit choice).
export function toggleTheme(): void {
  setTheme(effectiveTheme() === "dark" ? "light" : "dark");
}

// Follows both the setting and the platform's preference.
export function subscribeTheme(listener: () => void): () => void {
  listeners.add(listener);
  const q = darkQuery();
  q?.addEventListener?.("change", listener);
  return () => {
    listeners.delete(listener);
    q?.removeEventListener?.("change", listener);
  };
}
