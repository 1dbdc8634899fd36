// The light and dark themes: the stored setting, the effective theme, and the
// document attribute that selects the stylesheet's values.
import { readStored, writeStored } from "../lib/storage";
import { createStore, useSelector, type Store } from "../store/createStore";

export const THEME_KEY = "orvesta.theme.v1";

export type ThemeSetting = "light" | "dark" | "system";
export type Theme = "light" | "dark";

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

// The setting and the platform's preference, read at first use and followed
// from then on.
interface ThemeState {
  setting: ThemeSetting;
  dark: boolean;
}

let followed: Store<ThemeState> | null = null;

function themeState(): Store<ThemeState> {
  if (!followed) {
    const s = createStore<ThemeState>({ setting: readTheme(), dark: prefersDark() });
    darkQuery()?.addEventListener?.("change", (e) => s.setState({ dark: e.matches }));
    followed = s;
  }
  return followed;
}

export function setTheme(setting: ThemeSetting): void {
  writeStored(THEME_KEY, setting === "system" ? null : setting);
  applyTheme(setting);
  themeState().setState({ setting });
}

// Sets the opposite of the effective theme (so "system" becomes an explicit
// choice). The theme followed here is the one shown: with storage refused,
// reading it back would give "system" every time.
export function toggleTheme(): void {
  const { setting, dark } = themeState().getState();
  setTheme(effectiveTheme(setting, dark) === "dark" ? "light" : "dark");
}

// The effective theme, following both the setting and the platform's preference.
export function useEffectiveTheme(): Theme {
  return useSelector(themeState(), (s) => effectiveTheme(s.setting, s.dark));
}
