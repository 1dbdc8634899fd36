// Loading of the shown message: one model per reader pane. Only the newest
// load of the shown key may write (a generation counter); a stored detail is
// shown again without a call. A load that failed because the account was
// offline is made again when the account comes back online. The pane's model
// follows the store's selection itself, so the load starts in the same task
// as the click or key that selected the message, before anything is drawn;
// it also names the shown message's HTML body as soon as the page holds it
// (`held`), before the pane renders it.
import { mailApi } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { MessageDetail, MessageRef } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { AppState } from "../../store/state";
import { createStore, type Readable } from "../../store/createStore";
import type { EarlyBody } from "./HtmlBody";
import { parseMessageKey, type MessageKey } from "../../store/keys";

export interface ReaderLoadState {
  key: MessageKey | null;
  status: "idle" | "loading" | "error";
  error: UiError | null;
  offline: boolean;
  remoteLoading: boolean;
  // The shown message's HTML body and its permission, once the page holds it.
  held: EarlyBody | null;
}

export interface ReaderModel extends Readable<ReaderLoadState> {
  show(key: MessageKey | null): void;
  // Shows the key the store names now and after each change of the store,
  // until the returned function is called.
  follow(keyOf: (s: AppState) => MessageKey | null): () => void;
  loadRemote(): Promise<void>;
  retry(): Promise<void>;
  // Follows the accounts' statuses until the returned function is called.
  watchStatuses(): () => void;
}

export interface ReaderModelDeps {
  store: AppStore;
  open?: (ref: MessageRef, allowRemote: boolean) => Promise<MessageDetail>;
}

// The message the pane shows: the selected one, unless a multi-selection of
// others is shown instead (the phone's message screen ignores it).
export function readerKey(s: AppState, ignoreMulti: boolean): MessageKey | null {
  const { selected, multi } = s.view;
  const showMulti = !ignoreMulti && (multi.length > 1 || (multi.length === 1 && multi[0] !== selected));
  return showMulti ? null : selected;
}

// Remote content is allowed by default only once the site configuration has
// arrived and does not block it.
export const remoteByDefault = (s: AppState): boolean => !!s.site && !s.site.blockRemoteImages;

const heldOf = (d: MessageDetail | undefined): EarlyBody | null => (d?.html ? { html: d.html, allowRemote: d.remoteAllowed } : null);
const isUp = (state: string | undefined) => state === "online" || state === "syncing";
const isOffline = (e: UiError) => e.code === "offline" || e.code === "network";

export function createReaderModel({ store, open = (r, a) => mailApi.open(r, a) }: ReaderModelDeps): ReaderModel {
  const current = createStore<ReaderLoadState>({ key: null, status: "idle", error: null, offline: false, remoteLoading: false, held: null });
  const set = current.setState;
  const shownKey = () => current.getState().key;
  let gen = 0;
  // The load of the shown key that failed offline, to be made again.
  let failedOffline: { remote: boolean; allowRemote: boolean } | null = null;

  const load = async (remote: boolean, allowRemote: boolean) => {
    const key = shownKey();
    if (!key) return;
    const mine = ++gen;
    const hasDetail = () => !!store.getState().details[key];
    const patch: Partial<ReaderLoadState> = { error: null };
    failedOffline = null;
    if (remote) patch.remoteLoading = true;
    else if (!hasDetail()) patch.status = "loading";
    set(patch);
    const requested = store.getState().entities.get(key) ?? null;
    const r = parseMessageKey(key);
    try {
      const detail = await open({ accountId: r.accountId, folderId: r.folderId, uid: r.uid }, allowRemote);
      if (mine !== gen) return;
      // (named before the store takes it: the frame gets it before any render)
      set({ held: heldOf(detail) });
      store.setDetail(detail, requested);
      set({ status: "idle", offline: false });
    } catch (e) {
      if (mine !== gen) return;
      const err = normalizeError(e);
      if (err.code === "cancelled") return;
      if (isOffline(err)) failedOffline = { remote, allowRemote };
      if (hasDetail()) {
        set({ error: err, status: "idle", offline: true });
        if (remote) store.toast({ kind: "error", text: "Couldn't load remote images: " + err.message });
      } else {
        set({ error: err, status: "error", offline: false });
      }
    } finally {
      if (remote && mine === gen) set({ remoteLoading: false });
    }
  };

  const show = (key: MessageKey | null) => {
    if (key === shownKey()) return;
    gen++;
    failedOffline = null;
    set({ key, error: null, offline: false, remoteLoading: false, status: "idle", held: key ? heldOf(store.getState().details[key]) : null });
    if (!key || store.getState().details[key]) return;
    void load(false, remoteByDefault(store.getState()));
  };
  return {
    getState: current.getState,
    subscribe: current.subscribe,
    show,
    follow(keyOf) {
      show(keyOf(store.getState()));
      return store.subscribe(() => show(keyOf(store.getState())));
    },
    loadRemote: () => load(true, true),
    retry: () => load(false, remoteByDefault(store.getState())),
    watchStatuses() {
      let statuses = store.getState().statuses;
      return store.subscribe(() => {
        const now = store.getState().statuses;
        if (now === statuses) return;
        const before = statuses;
        statuses = now;
        const key = shownKey();
        if (!failedOffline || !key) return;
        const account = parseMessageKey(key).accountId;
        if (isUp(now[account]?.state) && !isUp(before[account]?.state)) {
          const again = failedOffline;
          void load(again.remote, again.allowRemote);
        }
      });
    },
  };
}
