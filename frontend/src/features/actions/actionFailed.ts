// What the interface does when the engine reports later that a queued
// operation was refused: a grouped alert for refused removals, else a toast,
// with "Retry" for a passing failure.
import type { ActionFailed } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { refKey, type MessageKey } from "../../store/keys";
import type { MailActions } from "./mailActions";
import type { RefusedActionStore } from "./refusedActions";

const PASSING_CODES = new Set(["network", "temporary", "offline"]);
const RETRY_KINDS = new Set(["seen", "flagged", "delete", "archive"]);

export function isPassing(p: ActionFailed): boolean {
  return PASSING_CODES.has(p.code) && RETRY_KINDS.has(p.kind) && (p.refs ?? []).length > 0;
}

export function handleActionFailed(
  deps: { store: AppStore; actions: MailActions; refused: RefusedActionStore },
  p: ActionFailed,
): void {
  const { store, actions, refused } = deps;
  const refs = p.refs ?? [];
  const passing = isPassing(p);
  const message = p.message || p.kind + " failed";
  if (!passing && (p.kind === "move" || p.kind === "archive" || p.kind === "delete")) {
    refused.report({ accountId: p.accountId, kind: p.kind, message });
    return;
  }
  let retry: (() => void) | undefined;
  if (passing) {
    const keys = refs.map(refKey);
    if (p.kind === "seen" || p.kind === "flagged") {
      // The engine has already put the old mark back, so the change the user
      // wanted is its opposite, read now. Retry sets that intended value where
      // it is missing; a message the user changed again meanwhile (opening it
      // marks it read) is left as it is.
      const field = p.kind;
      const intended = new Map<MessageKey, boolean>();
      const s = store.getState();
      for (const k of keys) {
        const m = s.entities.get(k);
        if (m) intended.set(k, !m[field]);
      }
      retry = () => {
        const cur = store.getState().entities;
        const on: MessageKey[] = [];
        const off: MessageKey[] = [];
        for (const [k, v] of intended) {
          const m = cur.get(k);
          if (!m || m[field] === v) continue;
          (v ? on : off).push(k);
        }
        const set = field === "seen" ? actions.markRead : actions.setFlagged;
        if (off.length) void set(off, false);
        if (on.length) void set(on, true);
      };
    } else {
      retry = () => {
        const cur = store.getState().entities;
        const still = keys.filter((k) => cur.has(k));
        if (still.length === 0) return;
        if (p.kind === "delete") void actions.delete(still, { confirmed: true });
        else void actions.archive(still);
      };
    }
  }
  store.toast({
    kind: "error",
    text: message,
    sticky: !passing,
    action: retry ? { label: "Retry", onClick: retry } : undefined,
  });
}
