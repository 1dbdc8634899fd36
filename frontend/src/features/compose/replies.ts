// Answering a message and passing it on: the compose service prepares the
// reply, the reply to all or the forward of a message the page holds, and
// the prepared request opens in a compose sheet. A refused preparation is
// told in a toast (sticky when trying again cannot help).
import { composeApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";

export type ReplyMode = "reply" | "replyAll" | "forward";

// Resolves true once the sheet is open, false when the message is not held
// or the service refused.
export type ReplyOpener = (mode: ReplyMode, key: MessageKey) => Promise<boolean>;

export function replyOpener(store: AppStore, api: Pick<typeof composeApi, "prepare"> = composeApi): ReplyOpener {
  return async (mode, key) => {
    const m = store.getState().entities.get(key);
    if (!m) return false;
    try {
      const req = await api.prepare(mode, { accountId: m.accountId, folderId: m.folderId, uid: m.uid });
      store.openSheet(req);
      return true;
    } catch (e) {
      const err = normalizeError(e);
      store.toast({ kind: "error", text: "Couldn't prepare the message: " + err.message, sticky: !err.retryable });
      return false;
    }
  };
}
