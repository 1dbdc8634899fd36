// The application: wires the events, boots, and shows the layout that fits the window.
import { useEffect, useMemo, useState } from "react";
import { releaseEvents } from "../bridge/runtime";
import { AppShell } from "../shell/AppShell";
import { BrandMark } from "../shell/Icon";
import { ComposeHost } from "../features/compose/ComposeHost";
import { Reader } from "../features/reader/Reader";
import { StandInList } from "../features/reader/StandInList";
import { Toasts } from "../shell/Toasts";
import { isPhoneLayout } from "../store/selectors";
import { boot } from "./boot";
import { AppContext, createAppDeps, useAppState, type AppDeps } from "./context";
import { wireEvents } from "./handlers";
import { AccountsDialog } from "../features/accounts/AccountsDialog";
import { Sidebar } from "../features/sidebar/Sidebar";
import { ListSearchBox } from "../features/search/SearchBoxes";
import { SearchResults } from "../features/search/SearchResults";

function useWindowWidth(): number {
  const [w, setW] = useState(() => (typeof window === "undefined" ? 1280 : window.innerWidth));
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

// The reader's stand-in list shows the view's first page while no search runs.
function StandInListUnlessSearching() {
  const searching = useAppState((s) => !!s.view.search);
  return searching ? null : <StandInList />;
}

function ListPane() {
  const title = useAppState((s) => {
    const q = s.view.query;
    if (!q.accountId) return s.accountOrder.length === 0 ? "All Inboxes" : "";
    const f = s.folders[q.folderId];
    return f ? f.name : s.accounts[q.accountId]?.name ?? "";
  });
  return (
    <div className="list-pane">
      <h1 className="list-title">{title}</h1>
      <ListSearchBox />
      <SearchResults />
      <StandInListUnlessSearching />
    </div>
  );
}

function Layout() {
  const width = useWindowWidth();
  const platform = useAppState((s) => s.platform);
  const screen = useAppState((s) => s.nav.screen);
  if (isPhoneLayout(width, platform)) {
    return (
      <div className="phone-shell">
        <header className="phone-top">
          <BrandMark />
        </header>
        {screen === "mailboxes" || screen === "account" ? <Sidebar mobile /> : <ListPane />}
      </div>
    );
  }
  return <AppShell sidebar={<Sidebar />} list={<ListPane />} reader={<Reader />} />;
}

export function App({ deps: given }: { deps?: AppDeps }) {
  const deps = useMemo(() => given ?? createAppDeps(), [given]);
  useEffect(() => {
    let alive = true;
    const unwire = wireEvents(deps);
    // Events the program emitted before the page subscribed are merged first,
    // so the boot's reads come after them.
    releaseEvents();
    void boot({ store: deps.store, folderReads: deps.folderReads, alive: () => alive });
    return () => {
      alive = false;
      unwire();
    };
  }, [deps]);
  return (
    <AppContext.Provider value={deps}>
      <Layout />
      <ComposeHost />
      <AccountsDialog />
      <Toasts />
    </AppContext.Provider>
  );
}
