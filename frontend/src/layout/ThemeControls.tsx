// The theme switch: one toggle button, or a pair of buttons.
import { Icon } from "./Icon";
import { setTheme, toggleTheme, useEffectiveTheme } from "./theme";

export function ThemeToggle({ className = "mobile-icon-btn", size = 20, withText = false }: { className?: string; size?: number; withText?: boolean }) {
  const dark = useEffectiveTheme() === "dark";
  const label = dark ? "Switch to light mode" : "Switch to dark mode";
  return (
    <button type="button" className={className} aria-label={label} title={label} aria-pressed={dark} onClick={toggleTheme}>
      <Icon name={dark ? "sun" : "moon"} size={size} />
      {withText ? <span>{dark ? "Light mode" : "Dark mode"}</span> : null}
    </button>
  );
}

export function ThemePair({ size = 18, buttonClassName }: { size?: number; buttonClassName?: string }) {
  const theme = useEffectiveTheme();
  return (
    <div role="group" aria-label="Appearance" className="theme-pair">
      {(["light", "dark"] as const).map((t) => (
        <button
          key={t}
          type="button"
          className={"btn" + (buttonClassName ? " " + buttonClassName : "") + (theme === t ? " active" : "")}
          aria-pressed={theme === t}
          onClick={() => setTheme(t)}
        >
          <Icon name={t === "light" ? "sun" : "moon"} size={size} /> {t === "light" ? "Light mode" : "Dark mode"}
        </button>
      ))}
    </div>
  );
}
