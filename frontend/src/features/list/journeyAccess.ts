// The browser journeys drive the page through the test host, which serves it
// at an address carrying its token; there, and only there, the store is put
// on the window so that a journey can choose a folder the page has no control
// for yet. The desktop window's page (its token comes from the shell) never has it.
import type { AppStore } from "../../store/appStore";

interface JourneyWindow {
  webkit?: { messageHandlers?: { orvesta?: unknown } };
  __orvestaJourney?: { store: AppStore };
}

export function exposeForJourneys(store: AppStore): () => void {
  if (typeof window === "undefined") return () => {};
  const win = window as unknown as JourneyWindow;
  if (win.webkit?.messageHandlers?.orvesta) return () => {};
  if (!new URLSearchParams(window.location.search).get("token")) return () => {};
  win.__orvestaJourney = { store };
  return () => {
    if (win.__orvestaJourney?.store === store) delete win.__orvestaJourney;
  };
}
