// The view kept in the program while the page runs (see keeper.ts): the
// account, folder and filters shown, the open message, and whether the
// sidebar shows that account's folders rather than the accounts. When the page
// loads again after its web process ended, the boot's starting view gives
// way to it once the boot is done, when that account and folder still exist.
// Any other load drops it.
import type { AppStore } from "../store/appStore";
import type { ListQuery, MessageKey } from "../store/keys";
import { createKeeper, pageRestarted, takeKept, type KeepApi } from "../page/keeper";

export const VIEW_KEY = "view";

interface KeptView {
  query: ListQuery;
  selected: MessageKey | null;
  drill: boolean;
}

function viewCopy(store: AppStore): string {
  const { view, desktopDrill } = store.getState();
  if (!view.query.accountId) return "";
  const v: KeptView = { query: view.query, selected: view.selected, drill: desktopDrill };
  return JSON.stringify(v);
}

function asView(v: unknown): KeptView | null {
  if (!v || typeof v !== "object") return null;
  const q = (v as KeptView).query;
  if (!q || typeof q.accountId !== "string" || typeof q.folderId !== "number") return null;
  const sel = (v as KeptView).selected;
  return {
    query: { accountId: q.accountId, folderId: q.folderId, unreadOnly: !!q.unreadOnly, flaggedOnly: !!q.flaggedOnly },
    selected: typeof sel === "string" ? sel : null,
    drill: (v as KeptView).drill === true,
  };
}

// Whether the kept view can be shown: its account is there and the folder
// is one of that account's.
function applies(store: AppStore, v: KeptView): boolean {
  const s = store.getState();
  if (!s.accounts[v.query.accountId]) return false;
  return v.query.folderId === 0 || (s.foldersByAccount[v.query.accountId] ?? []).includes(v.query.folderId);
}

function showView(store: AppStore, v: KeptView): void {
  if (!applies(store, v)) return;
  store.batch(() => {
    store.setQuery(v.query, { navigate: false });
    if (v.drill && !store.getState().desktopDrill) store.setState({ desktopDrill: true });
    if (v.selected) store.select(v.selected);
  });
}

// Brings the kept view back after the boot of a restart, then keeps the
// view while it changes. Nothing is written before the boot is done and
// the kept view has been read.
export function keepView(
  store: AppStore,
  { api, delayMs, restarted = pageRestarted() }: { api?: KeepApi; delayMs?: number; restarted?: boolean } = {},
): () => void {
  let stopped = false;
  const unsubs: (() => void)[] = [];
  const keeper = createKeeper({ key: VIEW_KEY, read: () => viewCopy(store), api, delayMs });
  const asked = takeKept(VIEW_KEY, restarted, api).then(asView);
  const whenBooted = new Promise<void>((resolve) => {
    if (store.getState().booted) return resolve();
    const un = store.subscribe(() => {
      if (!store.getState().booted) return;
      un();
      resolve();
    });
    unsubs.push(un);
  });
  void Promise.all([asked, whenBooted]).then(([kept]) => {
    if (stopped) return;
    if (kept) showView(store, kept);
    let { view, desktopDrill } = store.getState();
    unsubs.push(
      store.subscribe(() => {
        const now = store.getState();
        if (now.view.query === view.query && now.view.selected === view.selected && now.desktopDrill === desktopDrill) return;
        ({ view, desktopDrill } = now);
        keeper.changed();
      }),
    );
    keeper.changed();
  });
  return () => {
    stopped = true;
    for (const u of unsubs) u();
    keeper.stop();
  };
}
