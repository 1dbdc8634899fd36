// The application: wires the events, boots, and shows the layout that fits the window.
import { useEffect, useMemo, useState } from "react";
import { releaseEvents } from "../bridge/runtime";
import { AppShell } from "../shell/AppShell";
import { BrandMark } from "../shell/Icon";
import { Toasts } from "../shell/Toasts";
import { isPhoneLayout } from "../store/selectors";
import { boot } from "./boot";
import { AppContext, createAppDeps, useAppState, type AppDeps } from "./context";
import { wireEvents } from "./handlers";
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
  return <AppShell sidebar={<Sidebar />} list={<ListPane />} reader={<div className="reader-empty" />} />;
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
      <Toasts />
    </AppContext.Provider>
  );
}
