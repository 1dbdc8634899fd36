// Marking the shown message read after it has been on screen for a second,
// when it is still shown, unseen and not pending. A failed mark is rolled
// back to unseen, which arms the timer again: the key whose mark failed is
// not marked again (no repeated call, no second toast) until another key
// has been shown.
import { useEffect, useRef } from "react";
import type { MessageDetail, MessageSummary } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";
import type { MailActions } from "../actions/mailActions";

export const MARK_READ_MS = 1000;

export function useMarkRead(
  key: MessageKey | null,
  summary: MessageSummary | undefined,
  detail: MessageDetail | undefined,
  store: AppStore,
  actions: Pick<MailActions, "markRead">,
): void {
  const shownKey = useRef(key);
  const markFailed = useRef<MessageKey | null>(null);
  if (shownKey.current !== key) {
    shownKey.current = key;
    markFailed.current = null;
  }
  const wantsRead = !!key && !!summary && !summary.seen && !summary.pending && !!detail;
  useEffect(() => {
    if (!wantsRead || !key) return;
    const t = setTimeout(() => {
      const s = store.getState();
      const m = s.entities.get(key);
      if (markFailed.current === key || s.view.selected !== key || !m || m.seen || m.pending) return;
      void actions.markRead([key], true).then((ok) => {
        if (!ok && shownKey.current === key) markFailed.current = key;
      });
    }, MARK_READ_MS);
    return () => clearTimeout(t);
  }, [wantsRead, key, store, actions]);
}
