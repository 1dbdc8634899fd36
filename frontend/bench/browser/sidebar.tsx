// Runs in Chromium from a production build: the folder tree of 2,000 folders,
// one folder's counts changing, and 1,000 all-folder results shown by the
// message list. The figures go to window.__figures; nothing here passes or
// fails.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppContext } from "../../src/page/context";
import { createAppDeps } from "../../src/app/deps";
import { FolderReads } from "../../src/page/folderReads";
import { installTransport } from "../../src/bridge/runtime";
import type { Folder } from "../../src/generated/models";
import { createAppStore } from "../../src/store/appStore";
import { reduceFolderCounts } from "../../src/store/reducers";
import { FakeTransport, account, folder, status, summary } from "../../src/testing/fixtures";
import { MessageList } from "../../src/features/list/MessageList";
import { allFolderOrder } from "../../src/features/search/runner";
import { buildFolderTree, treeRanks } from "../../src/features/folders/tree";
import { AccountPage } from "../../src/features/sidebar/Sidebar";
import "../../src/styles.css";

const out: string[] = [];
const w = window as unknown as { __figures?: string[]; __done?: boolean; __error?: string };

// 2,000 folders on five levels: groups of five, each with five children down to the fifth level.
function folders(): Folder[] {
  const list: Folder[] = [folder("a", 1, "inbox", { name: "INBOX" })];
  let id = 2;
  const level = (prefix: string, depth: number) => {
    for (let i = 0; i < 5 && list.length < 2000; i++) {
      const name = prefix ? prefix + "/F" + depth + "-" + i : "G" + id + "-" + i;
      list.push(folder("a", id++, "", { name, unseen: i }));
      if (depth < 4) level(name, depth + 1);
    }
  };
  while (list.length < 2000) level("", 0);
  return list;
}

const ms = (t: number) => t.toFixed(1) + " ms";
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

function deps(store: ReturnType<typeof createAppStore>) {
  return { ...createAppDeps(store), folderReads: new FolderReads({ folders: async () => [] } as never) };
}

async function tree(host: HTMLElement) {
  const list = folders();
  const depth = Math.max(...list.map((f) => f.name.split("/").length));
  const firsts: number[] = [];
  const counts: number[] = [];
  let rowsChanged = 0;
  for (let run = 0; run < 5; run++) {
    const store = createAppStore(null);
    store.setAccounts([account("a")]);
    store.setStatuses([status("a", "online")]);
    const root = createRoot(host);
    // Built from the folder list and drawn, up to the browser's layout.
    let t0 = performance.now();
    store.setFolders("a", list.map((f) => ({ ...f })));
    flushSync(() =>
      root.render(
        <AppContext.Provider value={deps(store)}>
          <AccountPage accountId="a" mobile={false} active />
        </AppContext.Provider>,
      ),
    );
    void host.offsetHeight;
    firsts.push(performance.now() - t0);
    const rows = host.querySelectorAll(".folder-row").length;
    if (rows !== list.length) throw new Error(`${rows} rows drawn for ${list.length} folders`);
    await frame();

    // One mail:folder-counts: which rows change, and how long until laid out.
    const target = list[777 + run];
    const touched = new Set<Element>();
    const note = (records: MutationRecord[]) => {
      for (const m of records) {
        const el = (m.target instanceof Element ? m.target : m.target.parentElement)?.closest(".folder-item");
        if (el) touched.add(el);
      }
    };
    const mo = new MutationObserver(note);
    mo.observe(host, { subtree: true, childList: true, characterData: true, attributes: true });
    t0 = performance.now();
    flushSync(() =>
      store.apply((s) =>
        reduceFolderCounts(s, { accountId: "a", folderId: target.id, total: 9, unseen: 42, cached: 9, complete: true, syncing: false }),
      ),
    );
    void host.offsetHeight;
    counts.push(performance.now() - t0);
    await frame();
    note(mo.takeRecords());
    mo.disconnect();
    rowsChanged = touched.size;
    root.unmount();
    await frame();
  }
  out.push(`tree of ${list.length} folders on ${depth} levels: built and first rendered in ${ms(median(firsts))} (median of 5; ${firsts.map(ms).join(", ")})`);
  out.push(`mail:folder-counts on one folder: ${rowsChanged} row(s) changed in the page, applied and laid out in ${ms(median(counts))} (median of 5)`);
}

async function results(host: HTMLElement) {
  const list = folders().slice(0, 200);
  const ranks = treeRanks(buildFolderTree(list));
  const items = Array.from({ length: 1000 }, (_, i) => summary("a", list[i % 200].id, i + 1, { internalDate: (i * 7919) % 100000 }));
  const times: number[] = [];
  let rows = 0;
  let sections = 0;
  // The list's own calls (the folder's page, logos) get no answer here.
  installTransport(new FakeTransport());
  for (let run = 0; run < 5; run++) {
    const store = createAppStore(null);
    store.setAccounts([account("a")]);
    store.setStatuses([status("a", "online")]);
    store.setFolders("a", list);
    store.setBooted(true);
    store.setQuery({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    const root = createRoot(host);
    flushSync(() => root.render(<AppContext.Provider value={deps(store)}><MessageList /></AppContext.Provider>));
    await frame();
    const answer = items.map((m) => ({ ...m }));
    const t0 = performance.now();
    flushSync(() => {
      store.patchEntities(answer);
      store.setSearch({
        request: { accountId: "a", folderId: 1, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 50, allFolders: true },
        keys: allFolderOrder(answer, ranks),
        status: "idle",
      });
    });
    void host.offsetHeight;
    times.push(performance.now() - t0);
    rows = host.querySelectorAll(".msg-row").length;
    sections = host.querySelectorAll(".section-header").length;
    root.unmount();
    await frame();
  }
  out.push(`1,000 all-folder results from answer to rows: the first ${rows} rows and ${sections} section headers drawn in ${ms(median(times))} (median of 5; ${times.map(ms).join(", ")})`);
}

(async () => {
  try {
    const host = document.getElementById("host")!;
    await tree(host);
    await results(host);
  } catch (e) {
    w.__error = String((e as Error).stack ?? e);
  }
  w.__figures = out;
  w.__done = true;
})();
