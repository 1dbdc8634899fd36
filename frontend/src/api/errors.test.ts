import { describe, expect, it } from "vitest";
import { runtimeError } from "../bridge/client";
import { normalizeError } from "./errors";

const cancelled = new Error("Promise cancelled.");

describe("normalizeError", () => {
  it.each([
    [
      "a MailError notFound with field email keeps both and is not retryable",
      runtimeError("unknown account", { code: "notFound", message: "unknown account", retryable: false, field: "email" }),
      { code: "notFound", message: "unknown account", retryable: false, field: "email" },
    ],
    [
      "retryable follows the code when the cause has no boolean",
      runtimeError("x", { code: "offline", message: "the account is not connected", accountId: "a1" }),
      { code: "offline", message: "the account is not connected", retryable: true, accountId: "a1" },
    ],
    [
      "the cause's retryable wins over the code",
      runtimeError("x", { code: "network", message: "m", retryable: false }),
      { code: "network", message: "m", retryable: false },
    ],
    [
      "an empty cause message falls back to the error's, then to the code",
      runtimeError("", { code: "temporary", message: "" }),
      { code: "temporary", message: "temporary", retryable: true },
    ],
    [
      "empty field and account id are left out",
      runtimeError("m", { code: "internal", message: "m", retryable: false, field: "", accountId: "" }),
      { code: "internal", message: "m", retryable: false },
    ],
    ["the bridge's cancellation", cancelled, { code: "cancelled", message: "Promise cancelled.", retryable: false }],
    [
      "a backend failure whose text mentions cancel stays internal",
      runtimeError("cancelled by user", undefined),
      { code: "internal", message: "cancelled by user", retryable: false },
    ],
    ["a thrown text", "boom", { code: "internal", message: "boom", retryable: false }],
    ["nothing useful", {}, { code: "internal", message: "Something went wrong", retryable: false }],
    ["null", null, { code: "internal", message: "Something went wrong", retryable: false }],
    [
      "a cause without a code is ignored",
      Object.assign(new Error("plain"), { cause: { message: "inner" } }),
      { code: "internal", message: "plain", retryable: false },
    ],
  ])("%s", (_name, input, want) => {
    expect(normalizeError(input)).toEqual(want);
  });

  it("a UiError is returned unchanged", () => {
    const e = { code: "offline", message: "m", retryable: true };
    expect(normalizeError(e)).toBe(e);
  });
});
