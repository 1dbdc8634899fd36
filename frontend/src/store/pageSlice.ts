// The page slice: the site's configuration, whether the first load is done,
// the platform, the screen shown and the desktop's drill into one account;
// its operations and selectors.
import type { SiteConfig } from "../generated/models";
import { persistActiveAccount } from "./accountsSlice";
import type { Partial1, Store } from "./createStore";
import { navReduce, type NavAction } from "./navigation";
import type { AppState } from "./state";

export const PHONE_WIDTH = 768;

export interface PageOps {
  setSite(site: SiteConfig | null): void;
  setBooted(on: boolean): void;
  setPlatform(p: { os?: string; mobile?: boolean } | null): void;
  navigate(action: NavAction): void;
}

export function pageOps({ getState, setState }: Store<AppState>): PageOps {
  return {
    setSite: (site) => setState({ site }),
    setBooted: (booted) => setState({ booted }),
    setPlatform: (p) => setState({ platform: p ? { os: p.os ?? "", mobile: !!p.mobile } : null }),

    navigate(action) {
      const s = getState();
      const r = navReduce(s, action);
      const out: Partial1<AppState> = {};
      if (r.screen !== s.nav.screen) out.nav = { screen: r.screen };
      if (r.view !== s.view) out.view = r.view;
      if (r.desktopDrill !== s.desktopDrill) out.desktopDrill = r.desktopDrill;
      if (r.activate && r.activate !== s.activeAccountId) {
        out.activeAccountId = r.activate;
        persistActiveAccount(r.activate);
      }
      setState(out);
    },
  };
}

export function drilledAccount(s: AppState): string | null {
  return s.desktopDrill && s.activeAccountId && s.accountOrder.includes(s.activeAccountId) ? s.activeAccountId : null;
}

export function isPhoneLayout(width: number, platform: AppState["platform"]): boolean {
  return !!platform?.mobile || width < PHONE_WIDTH;
}
