// The application: wires the events, boots, and shows the layout that fits the window.
import { Suspense, lazy, useEffect, useLayoutEffect, useMemo } from "react";
import { releaseEvents } from "../bridge/runtime";
import { AppShell } from "../layout/AppShell";
import { ComposeHost } from "../features/compose/ComposeHost";
import { Reader } from "../features/reader/Reader";
import { Toasts } from "../layout/Toasts";
import { ActionDialogs } from "../features/actions/ActionDialogs";
import { installShortcuts } from "./shortcuts";
import { ListPane } from "../features/list/ListPane";
import { exposeForJourneys } from "../features/list/journeyAccess";
import { MobileShell } from "../features/phone/MobileShell";
import { usePhoneLayout } from "../features/phone/layout";
import { boot, type BootReads } from "./boot";
import { AppContext, useApp, useAppState, type AppDeps } from "../page/context";
import { createAppDeps } from "./deps";
import { wireEvents } from "./handlers";
import { releaseFirstScreen } from "./firstScreen";
import { BOOT_MARKS, afterNextPaint, mark } from "./marks";
import { watchRowsPainted } from "./rowsPainted";
import { keepView } from "./viewKeep";
import { Sidebar } from "../features/sidebar/Sidebar";

// The accounts dialog with the account form is the largest part of the
// interface that the first screen does not show: its code (and sheet) is
// loaded when the dialog is first opened.
const AccountsDialog = lazy(() => import("../features/accounts/AccountsDialog").then((m) => ({ default: m.AccountsDialog })));

function Accounts() {
  const open = useAppState((s) => s.dialogs.accounts);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <AccountsDialog />
    </Suspense>
  );
}

function Layout({ phone }: { phone: boolean }) {
  const { store, actions, openDraft } = useApp();
  // Keyboard shortcuts belong to the desktop layout only.
  useEffect(() => {
    if (phone) return;
    return installShortcuts({
      store,
      actions,
      openDraft,
      // The first focusable element of the reader (querySelector with both
      // selectors would give the pane itself, which takes no focus).
      focusReader: () => (document.querySelector<HTMLElement>(".pane-reader [tabindex]") ?? document.querySelector<HTMLElement>(".pane-reader"))?.focus(),
    });
  }, [phone, store, actions, openDraft]);
  if (phone) return <MobileShell />;
  return <AppShell sidebar={<Sidebar />} list={<ListPane />} reader={<Reader />} />;
}

function Screens() {
  const phone = usePhoneLayout();
  return (
    <>
      <Layout phone={phone} />
      <ComposeHost mobile={phone} />
    </>
  );
}

// `bootReads`: the boot's first reads when the page asked for them before
// rendering (askBootReadsEarly); without them the boot asks itself.
export function App({ deps: given, bootReads }: { deps?: AppDeps; bootReads?: BootReads }) {
  const deps = useMemo(() => given ?? createAppDeps(), [given]);
  // The page's static first paint (a sibling of the root) gives way in the
  // frame of the first render, which shows the same layout.
  useLayoutEffect(() => {
    document.getElementById("boot-shell")?.remove();
    return afterNextPaint(() => mark(BOOT_MARKS.firstPaint));
  }, []);
  useEffect(() => {
    let alive = true;
    const unwire = wireEvents(deps);
    // The boot starts (and marks its reads as asked) before the events the
    // program emitted before the page subscribed are released: a status
    // they bring is newer than the boot's reads, which never replace it.
    void boot({ store: deps.store, folderReads: deps.folderReads, statusReads: deps.statusReads, api: bootReads, alive: () => alive });
    // The held events, all in one render.
    deps.store.batch(() => releaseEvents());
    const unexpose = exposeForJourneys(deps.store);
    const unwatch = watchRowsPainted(deps.store);
    const unfirst = releaseFirstScreen(deps.store);
    const unkeep = keepView(deps.store);
    return () => {
      alive = false;
      unkeep();
      unfirst();
      unwatch();
      unexpose();
      unwire();
    };
  }, [deps, bootReads]);
  return (
    <AppContext.Provider value={deps}>
      <Screens />
      <Accounts />
      <ActionDialogs />
      <Toasts />
    </AppContext.Provider>
  );
}
