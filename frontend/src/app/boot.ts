// The first load: platform, site configuration, accounts, statuses, folders
// and the starting view.
import { accountsApi } from "../api/facades";
import { normalizeError } from "../api/errors";
import type { AppStore } from "../store/appStore";
import { EMPTY_QUERY } from "../store/keys";
import { resolveActiveAccount } from "../store/selectors";
import type { FolderReads } from "./folderReads";

export interface BootDeps {
  store: AppStore;
  folderReads: FolderReads;
  api?: Pick<typeof accountsApi, "platform" | "siteConfig" | "list" | "statuses">;
  // False once the application unmounted: later results are dropped.
  alive?: () => boolean;
}

export async function boot({ store, folderReads, api = accountsApi, alive = () => true }: BootDeps): Promise<void> {
  const platform = api.platform().then(
    (p) => {
      if (alive() && p) store.setPlatform(p);
    },
    (err: unknown) => console.warn("platform unavailable", normalizeError(err).message),
  );
  // The site configuration, the accounts and their statuses are asked for at
  // once (each a round trip to the engine); they are stored in that order.
  const siteAsked = api.siteConfig();
  const accountsAsked = Promise.all([api.list(), api.statuses()]);
  // Read below; this only keeps a failure that comes first from being reported as unhandled.
  accountsAsked.catch(() => {});
  try {
    try {
      const site = await siteAsked;
      if (alive()) store.setSite(site);
    } catch (err) {
      console.warn("site config unavailable", normalizeError(err).message);
    }
    if (!alive()) return;
    try {
      const [accounts, statuses] = await accountsAsked;
      if (!alive()) return;
      store.setAccounts(accounts);
      store.setStatuses(statuses);
    } catch (err) {
      if (!alive()) return;
      store.toast({ kind: "error", text: "Couldn't load accounts: " + normalizeError(err).message, sticky: true });
      return;
    }
    const order = store.getState().accountOrder;
    const reads = await Promise.all(
      order.map(async (id) => {
        try {
          return { id, answer: await folderReads.fetch(id) };
        } catch (err) {
          console.warn("folders failed", id, normalizeError(err).message);
          return { id, answer: null };
        }
      }),
    );
    if (!alive()) return;
    for (const { id, answer } of reads) {
      if (answer) {
        // Not when a folders-changed read that started later has stored its list.
        if (folderReads.claim(answer)) store.setFolders(id, answer.folders);
      } else if (!store.getState().foldersByAccount[id]) {
        // A failed read counts as no folders, but never replaces a list
        // that another read stored meanwhile.
        store.setFolders(id, []);
      }
    }
    const s = store.getState();
    const active = resolveActiveAccount(s);
    if (!active) {
      store.setQuery(EMPTY_QUERY, { navigate: false });
    } else {
      const inbox = (s.foldersByAccount[active] ?? [])
        .map((fid) => s.folders[fid])
        .find((f) => f && f.role === "inbox" && f.selectable);
      store.setQuery({ accountId: active, folderId: inbox?.id ?? 0, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    }
  } finally {
    if (alive()) store.setBooted(true);
  }
  await platform;
}
