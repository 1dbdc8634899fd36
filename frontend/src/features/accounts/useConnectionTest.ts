// The account form's connection test: one call at a time, the newest wins, a
// new preset or the panel's Cancel drops the call in flight, and closing the
// form cancels it.
import { useEffect, useRef, useState } from "react";
import type { CancellablePromise } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { TestResult } from "../../generated/models";
import type { TestState } from "./ConnectionTestPanel";

export interface TestView {
  state: TestState;
  result: TestResult | null;
  error: UiError | null;
}

const IDLE: TestView = { state: "idle", result: null, error: null };

export function useConnectionTest() {
  const [test, setTest] = useState<TestView>(IDLE);
  const testCall = useRef<CancellablePromise<TestResult> | null>(null);

  useEffect(
    () => () => {
      testCall.current?.cancel();
      testCall.current = null;
    },
    [],
  );

  function cancelTest() {
    testCall.current?.cancel();
    testCall.current = null;
  }

  // Back to no test: the call in flight, if any, is cancelled.
  const reset = () => {
    cancelTest();
    setTest(IDLE);
  };

  // Starts the call `start` makes; `failed` hears a failure other than a
  // cancel, after the panel shows it.
  const run = (start: () => CancellablePromise<TestResult>, failed: (err: UiError) => void) => {
    cancelTest();
    setTest({ state: "running", result: null, error: null });
    const call = start();
    testCall.current = call;
    call.then(
      (r) => {
        if (testCall.current !== call) return;
        testCall.current = null;
        setTest({ state: "done", result: r, error: null });
      },
      (e: unknown) => {
        if (testCall.current !== call) return;
        testCall.current = null;
        const err = normalizeError(e);
        if (err.code === "cancelled") {
          setTest(IDLE);
          return;
        }
        setTest({ state: "error", result: null, error: err });
        failed(err);
      },
    );
  };

  return { test, run, reset };
}
