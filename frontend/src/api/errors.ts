// The interface's form of every failed backend call.
import type { UiError } from "../lib/uiError";

export type { UiError } from "../lib/uiError";

const RETRYABLE_CODES = new Set(["network", "temporary", "offline"]);

export function isRetryableCode(code: string): boolean {
  return RETRYABLE_CODES.has(code);
}

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

export function isUiError(v: unknown): v is UiError {
  return (
    v !== null &&
    typeof v === "object" &&
    "code" in v &&
    "message" in v &&
    "retryable" in v
  );
}

// Any thrown value to a UiError.
export function normalizeError(err: unknown): UiError {
  if (isUiError(err)) return err;
  const obj = err !== null && typeof err === "object" ? (err as Record<string, unknown>) : undefined;
  const cause = obj?.cause;
  if (cause !== null && typeof cause === "object") {
    const c = cause as Record<string, unknown>;
    const code = nonEmptyText(c.code);
    if (code) {
      const out: UiError = {
        code,
        message: nonEmptyText(c.message) ?? nonEmptyText(obj?.message) ?? code,
        retryable: typeof c.retryable === "boolean" ? c.retryable : isRetryableCode(code),
      };
      const field = nonEmptyText(c.field);
      const accountId = nonEmptyText(c.accountId);
      if (field) out.field = field;
      if (accountId) out.accountId = accountId;
      return out;
    }
  }
  const message =
    nonEmptyText(obj?.message) ?? (typeof err === "string" && err !== "" ? err : "Something went wrong");
  const name = obj?.name;
  const code = /cancel/i.test(message) && name !== "RuntimeError" ? "cancelled" : "internal";
  return { code, message, retryable: false };
}

export function uiError(code: string, message: string, retryable = false): UiError {
  return { code, message, retryable };
}
