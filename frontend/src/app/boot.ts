// The first load: platform, site configuration, accounts, statuses, folders
// and the starting view.
import { accountsApi } from "../api/facades";
import { normalizeError } from "../api/errors";
import type { AppStore } from "../store/appStore";
import { EMPTY_QUERY } from "../store/keys";
import { resolveActiveAccount } from "../store/selectors";
import type { FolderAnswer, FolderReads } from "../page/folderReads";
import { StatusReads } from "../page/statusReads";
import { BOOT_MARKS, mark } from "./marks";

export interface BootDeps {
  store: AppStore;
  folderReads: FolderReads;
  // Orders the statuses read here after the events applied meanwhile.
  statusReads?: StatusReads;
  api?: Pick<typeof accountsApi, "platform" | "siteConfig" | "list" | "statuses">;
  // False once the application unmounted: later results are dropped.
  alive?: () => boolean;
}

export async function boot({ store, folderReads, statusReads = new StatusReads(), api = accountsApi, alive = () => true }: BootDeps): Promise<void> {
  // The reads' mark, taken when they are asked for (those asked early were
  // asked before any event was applied: the events are held until the
  // application has started the boot).
  const takes = statusReads.takes(statusReads.mark());
  const platform = api.platform().then(
    (p) => {
      if (alive() && p) store.setPlatform(p);
    },
    (err: unknown) => console.warn("platform unavailable", normalizeError(err).message),
  );
  // The site configuration, the accounts and their statuses are asked for at
  // once (each a round trip to the engine); they are stored in that order,
  // in one write.
  const siteAsked = api.siteConfig();
  const accountsAsked = Promise.all([api.list(), api.statuses()]);
  // Read below; this only keeps a failure that comes first from being reported as unhandled.
  accountsAsked.catch(() => {});
  try {
    // Undefined when the read failed: nothing is stored then.
    let site: Awaited<typeof siteAsked> | undefined;
    try {
      site = await siteAsked;
    } catch (err) {
      console.warn("site config unavailable", normalizeError(err).message);
    }
    if (!alive()) return;
    let accountsFailed = false;
    try {
      const [accounts, statuses] = await accountsAsked;
      if (!alive()) return;
      store.batch(() => {
        if (site !== undefined) store.setSite(site);
        // An account's status that an event changed since the reads were
        // asked for stays as the event left it.
        store.setAccounts(accounts, takes);
        store.setStatuses(statuses, takes);
      });
    } catch (err) {
      if (!alive()) return;
      accountsFailed = true;
      store.batch(() => {
        if (site !== undefined) store.setSite(site);
        store.toast({ kind: "error", text: "Couldn't load accounts: " + normalizeError(err).message, sticky: true });
      });
    }
    if (accountsFailed) return;
    await readFolders(store, folderReads, alive);
  } finally {
    // In every case; the folders' last write has done it with its lists.
    if (alive() && !store.getState().booted) {
      store.setBooted(true);
      mark(BOOT_MARKS.answered);
    }
  }
  await platform;
}

// Reads the folders of every account at once. The lists are stored in
// account order as the answers come (each run of answers that can be stored
// in one write). The starting view is set with the list of the active
// account, without waiting for the lists of the accounts after it, and the
// boot counts as done with the last list.
async function readFolders(store: AppStore, folderReads: FolderReads, alive: () => boolean): Promise<void> {
  const order = store.getState().accountOrder;
  const active = resolveActiveAccount(store.getState());
  const activeAt = active ? order.indexOf(active) : -1;
  // Per account: undefined until answered, null when the read failed.
  const answers: (FolderAnswer | null | undefined)[] = order.map(() => undefined);
  let stored = 0;
  let viewSet = false;
  const flush = () => {
    if (!alive()) return;
    store.batch(() => {
      while (stored < order.length && answers[stored] !== undefined) {
        const id = order[stored];
        const answer = answers[stored];
        if (answer) {
          // Not when a folders-changed read that started later has stored its list.
          if (folderReads.claim(answer)) store.setFolders(id, answer.folders);
        } else if (!store.getState().foldersByAccount[id]) {
          // A failed read counts as no folders, but never replaces a list
          // that another read stored meanwhile.
          store.setFolders(id, []);
        }
        stored++;
      }
      if (!viewSet && stored > activeAt) {
        viewSet = true;
        setStartingView(store, active);
      }
      if (stored === order.length) {
        store.setBooted(true);
        mark(BOOT_MARKS.answered);
      }
    });
  };
  if (order.length === 0) {
    flush();
    return;
  }
  await Promise.all(
    order.map((id, i) =>
      folderReads.fetch(id).then(
        (answer) => {
          answers[i] = answer;
          flush();
        },
        (err: unknown) => {
          console.warn("folders failed", id, normalizeError(err).message);
          answers[i] = null;
          flush();
        },
      ),
    ),
  );
}

// Without an active account the empty query, else the account's first
// selectable inbox (folder 0 when it has none); the screen stays.
function setStartingView(store: AppStore, active: string | null): void {
  if (!active) {
    store.setQuery(EMPTY_QUERY, { navigate: false });
    return;
  }
  const s = store.getState();
  const inbox = (s.foldersByAccount[active] ?? []).map((fid) => s.folders[fid]).find((f) => f && f.role === "inbox" && f.selectable);
  store.setQuery({ accountId: active, folderId: inbox?.id ?? 0, unreadOnly: false, flaggedOnly: false }, { navigate: false });
}

export type BootReads = NonNullable<BootDeps["api"]>;

// The boot's first reads asked for now, before the application has
// rendered, so that their round trips overlap the first render; the boot
// takes their answers when it runs. Each read is handed out once; a later
// boot (after a remount) asks again.
export function askBootReadsEarly(api: BootReads = accountsApi): BootReads {
  const early = {
    platform: api.platform(),
    siteConfig: api.siteConfig(),
    list: api.list(),
    statuses: api.statuses(),
  };
  // Read by the boot; a failure that nobody reads yet is not reported as unhandled.
  for (const p of Object.values(early)) (p as Promise<unknown>).catch(() => {});
  const taken = new Set<keyof typeof early>();
  const once = <K extends keyof typeof early>(k: K): BootReads[K] =>
    (() => {
      if (taken.has(k)) return api[k]();
      taken.add(k);
      return early[k];
    }) as BootReads[K];
  return { platform: once("platform"), siteConfig: once("siteConfig"), list: once("list"), statuses: once("statuses") };
}
