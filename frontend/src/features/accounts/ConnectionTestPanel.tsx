// The connection test's steps, played back at a readable pace.
import { useEffect, useState } from "react";
import type { UiError } from "../../api/errors";
import type { TestResult } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { TEST_STEPS } from "./formLogic";
import { revealTimes } from "./playback";

export type TestState = "idle" | "running" | "done" | "error";

export interface ConnectionTestPanelProps {
  state: TestState;
  result: TestResult | null;
  error: UiError | null;
  helpUrl?: string;
  onCancel?: () => void;
  onHelp?: (url: string) => void;
}

function useRevealed(result: TestResult | null): Set<string> {
  const [shown, setShown] = useState<Set<string>>(() => new Set());
  useEffect(() => {
    setShown(new Set());
    if (!result) return;
    const times = revealTimes(result.steps);
    const timers = Object.entries(times).map(([name, ms]) =>
      setTimeout(() => setShown((cur) => new Set(cur).add(name)), ms),
    );
    return () => timers.forEach(clearTimeout);
  }, [result]);
  return shown;
}

export function ConnectionTestPanel({ state, result, error, helpUrl, onCancel, onHelp }: ConnectionTestPanelProps) {
  const revealed = useRevealed(state === "done" ? result : null);
  if (state === "idle") return null;
  const steps = result?.steps ?? [];
  const done = state === "done" && steps.every((s) => revealed.has(s.name));
  const authFailed = steps.some((s) => s.name.endsWith("-auth") && !s.ok);
  return (
    <section className="test-panel" aria-live="polite" aria-label="Connection test">
      <header className="test-head">
        <strong>Connection test</strong>
        {state === "running" && onCancel ? (
          <button type="button" className="btn small" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
        {done ? (
          <span className={"pill " + (result!.ok ? "ok" : "bad")}>{result!.ok ? "All good" : "Problems found"}</span>
        ) : null}
      </header>
      {state === "error" ? (
        <p className="test-error">
          <Icon name="warning" /> {error?.message}
        </p>
      ) : (
        <ol className="test-steps">
          {TEST_STEPS.map(({ name, label }) => {
            const st = steps.find((s) => s.name === name);
            const finished = state === "done";
            let body;
            if (finished && !st) {
              body = (
                <>
                  <span className="test-mark">–</span>
                  <span className="test-label">{label}</span>
                  <span className="test-detail">skipped</span>
                </>
              );
            } else if (!finished || !revealed.has(name)) {
              body = (
                <>
                  <span className="test-mark" role="img" aria-label="Running">
                    <Spinner />
                  </span>
                  <span className="test-label">{label}</span>
                </>
              );
            } else {
              body = (
                <>
                  <span className={"test-mark " + (st!.ok ? "ok" : "bad")}>
                    <Icon name={st!.ok ? "check" : "close"} title={st!.ok ? "Passed" : "Failed"} />
                  </span>
                  <span className="test-label">{label}</span>
                  <span className="test-ms">{Math.max(0, st!.millis) + " ms"}</span>
                  {st!.detail ? <span className="test-detail">{st!.detail}</span> : null}
                </>
              );
            }
            const cls = finished && st && revealed.has(name) ? (st.ok ? "ok" : "bad") : finished && !st ? "skipped" : "running";
            return (
              <li key={name} className={"test-step " + cls} data-step={name}>
                {body}
              </li>
            );
          })}
        </ol>
      )}
      {done && authFailed && helpUrl ? (
        <p className="test-hint">
          Sign-in was rejected. Many providers need an app password.{" "}
          <button type="button" className="btn link" onClick={() => onHelp?.(helpUrl)}>
            How to create one <Icon name="external" />
          </button>
        </p>
      ) : null}
      {done && result!.ok && result!.capabilities.length > 0 ? (
        <p className="test-caps">
          {"Server features: " +
            result!.capabilities.join(", ") +
            (result!.smtpAuth.length > 0 ? " · SMTP auth: " + result!.smtpAuth.join(", ") : "")}
        </p>
      ) : null}
    </section>
  );
}
