// The application: wires the events, boots, and shows the layout that fits the window.
import { useEffect, useMemo, useState } from "react";
import { releaseEvents } from "../bridge/runtime";
import { AppShell } from "../shell/AppShell";
import { BrandMark } from "../shell/Icon";
import { ComposeHost } from "../features/compose/ComposeHost";
import { Reader } from "../features/reader/Reader";
import { Toasts } from "../shell/Toasts";
import { ActionDialogs } from "../features/actions/ActionDialogs";
import { installShortcuts } from "../features/common/shortcuts";
import { MessageList } from "../features/list/MessageList";
import { exposeForJourneys } from "../features/list/journeyAccess";
import { isPhoneLayout } from "../store/selectors";
import { boot } from "./boot";
import { AppContext, createAppDeps, useApp, useAppState, type AppDeps } from "./context";
import { wireEvents } from "./handlers";
import { AccountsDialog } from "../features/accounts/AccountsDialog";
import { Sidebar } from "../features/sidebar/Sidebar";
import { ListSearchBox } from "../features/search/SearchBoxes";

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
  return (
    <div className="list-pane">
      <ListSearchBox />
      <MessageList />
    </div>
  );
}

function Layout() {
  const width = useWindowWidth();
  const platform = useAppState((s) => s.platform);
  const { store, actions } = useApp();
  const screen = useAppState((s) => s.nav.screen);
  const phone = isPhoneLayout(width, platform);
  // Keyboard shortcuts belong to the desktop layout only.
  useEffect(() => {
    if (phone) return;
    return installShortcuts({
      store,
      actions,
      // The first focusable element of the reader (querySelector with both
      // selectors would give the pane itself, which takes no focus).
      focusReader: () => (document.querySelector<HTMLElement>(".pane-reader [tabindex]") ?? document.querySelector<HTMLElement>(".pane-reader"))?.focus(),
    });
  }, [phone, store, actions]);
  if (phone) {
    return (
      <div className="phone-shell">
        <header className="phone-top">
          <BrandMark />
        </header>
        {screen === "mailboxes" || screen === "account" ? <Sidebar mobile /> : <MessageList mobile />}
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
    const unexpose = exposeForJourneys(deps.store);
    return () => {
      alive = false;
      unexpose();
      unwire();
    };
  }, [deps]);
  return (
    <AppContext.Provider value={deps}>
      <Layout />
      <ComposeHost />
      <AccountsDialog />
      <ActionDialogs />
      <Toasts />
    </AppContext.Provider>
  );
}
