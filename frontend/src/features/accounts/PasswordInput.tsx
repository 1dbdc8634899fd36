// A password field with a show/hide toggle. The text stays in the field's own
// state holder (the caller's); nothing here keeps or reports it.
import { useState } from "react";
import { Icon } from "../../layout/Icon";

export interface PasswordInputProps {
  id: string;
  value: string;
  onChange: (v: string) => void;
  className?: string;
  placeholder?: string;
  autoComplete?: string;
  invalid?: boolean;
  describedBy?: string;
  disabled?: boolean;
}

export function PasswordInput(p: PasswordInputProps) {
  const [shown, setShown] = useState(false);
  const visibleId = p.id + "-visible";
  const described = [p.describedBy, shown ? visibleId : ""].filter(Boolean).join(" ") || undefined;
  const label = shown ? "Hide password" : "Show password";
  return (
    <span className="acct-password-input">
      <input
        id={p.id}
        type={shown ? "text" : "password"}
        className={p.className}
        value={p.value}
        placeholder={p.placeholder}
        autoComplete={p.autoComplete ?? "new-password"}
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        aria-invalid={p.invalid ? true : undefined}
        aria-describedby={described}
        disabled={p.disabled}
        onChange={(e) => p.onChange(e.target.value)}
      />
      <button
        type="button"
        className="btn icon password-toggle"
        aria-label={label}
        title={label}
        aria-pressed={shown}
        disabled={p.disabled}
        onClick={() => setShown((v) => !v)}
      >
        <Icon name={shown ? "eyeOff" : "eye"} />
      </button>
      {shown ? (
        <span id={visibleId} className="visually-hidden">
          Password is visible
        </span>
      ) : null}
    </span>
  );
}
