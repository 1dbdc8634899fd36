// @vitest-environment jsdom
// Figures for the folder tree and the search results in the message list:
// printed, never asserted.
import { act, Profiler } from "react";
import { createRoot } from "react-dom/client";
import { it } from "vitest";
import { AppContext } from "../src/page/context";
import { createAppDeps } from "../src/app/deps";
import { FolderReads } from "../src/page/folderReads";
import { installTransport } from "../src/bridge/runtime";
import type { Folder } from "../src/generated/models";
import { createAppStore } from "../src/store/appStore";
import { reduceFolderCounts } from "../src/store/reducers";
import { FakeTransport, account, folder, status, summary } from "../src/testing/fixtures";
import { MessageList } from "../src/features/list/MessageList";
import { allFolderOrder } from "../src/features/search/runner";
import { buildFolderTree, flattenTree, treeRanks } from "../src/features/folders/tree";
import { AccountPage } from "../src/features/sidebar/Sidebar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// 2,000 folders on five levels: groups of five, each with five children down to the fifth level.
function folders(): Folder[] {
  const out: Folder[] = [folder("a", 1, "inbox", { name: "INBOX" })];
  let id = 2;
  const level = (prefix: string, depth: number) => {
    for (let i = 0; i < 5 && out.length < 2000; i++) {
      const name = prefix ? prefix + "/F" + depth + "-" + i : "G" + id + "-" + i;
      out.push(folder("a", id++, "", { name, unseen: i }));
      if (depth < 4) level(name, depth + 1);
    }
  };
  while (out.length < 2000) level("", 0);
  return out;
}

const ms = (t0: number) => (performance.now() - t0).toFixed(1) + " ms";

it("folder tree: build, first render, a count change", () => {
  const list = folders();
  const depth = Math.max(...list.map((f) => f.name.split("/").length));
  let t0 = performance.now();
  const roots = buildFolderTree(list);
  const flat = flattenTree(roots);
  treeRanks(roots);
  console.log(`tree of ${list.length} folders on ${depth} levels: built and flattened (${flat.length} rows) in ${ms(t0)}`);

  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", list);
  const deps = { ...createAppDeps(store), folderReads: new FolderReads({ folders: async () => [] } as never) };
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  t0 = performance.now();
  act(() =>
    root.render(
      <AppContext.Provider value={deps}>
        <Profiler id="page" onRender={() => {}}>
          <AccountPage accountId="a" mobile={false} active />
        </Profiler>
      </AppContext.Provider>,
    ),
  );
  console.log(`first render of the account page: ${host.querySelectorAll(".folder-row").length} rows in ${ms(t0)} (jsdom)`);

  // Count the rows that redraw for one mail:folder-counts.
  const target = list[777];
  const spans = () => [...host.querySelectorAll(".folder-row")];
  const snapshot = spans().map((e) => e.innerHTML);
  t0 = performance.now();
  act(() =>
    store.apply((s) =>
      reduceFolderCounts(s, { accountId: "a", folderId: target.id, total: 9, unseen: 42, cached: 9, complete: true, syncing: false }),
    ),
  );
  const changed = spans().filter((e, i) => e.innerHTML !== snapshot[i]).length;
  console.log(`mail:folder-counts on one folder: ${changed} row(s) changed in the page, applied and redrawn in ${ms(t0)}`);
  act(() => root.unmount());
  host.remove();
});

it("1,000 all-folder results from answer to rows", () => {
  const list = folders().slice(0, 200);
  const ranks = treeRanks(buildFolderTree(list));
  const items = Array.from({ length: 1000 }, (_, i) => summary("a", list[i % 200].id, i + 1, { internalDate: (i * 7919) % 100000 }));
  // The list's own calls (the folder's page, logos) get no answer here.
  installTransport(new FakeTransport());
  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", list);
  store.setBooted(true);
  store.setQuery({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false }, { navigate: false });
  const deps = { ...createAppDeps(store), folderReads: new FolderReads({ folders: async () => [] } as never) };
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<AppContext.Provider value={deps}><MessageList /></AppContext.Provider>));
  const t0 = performance.now();
  act(() => {
    store.patchEntities(items);
    const keys = allFolderOrder(items, ranks);
    store.setSearch({
      request: { accountId: "a", folderId: 1, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 50, allFolders: true },
      keys,
      status: "idle",
    });
  });
  const rows = host.querySelectorAll(".msg-row").length;
  const sections = host.querySelectorAll(".section-header").length;
  console.log(`1,000 all-folder results ordered and shown: the first ${rows} rows and ${sections} section headers drawn in ${ms(t0)} (jsdom)`);
  act(() => root.unmount());
  host.remove();
});
