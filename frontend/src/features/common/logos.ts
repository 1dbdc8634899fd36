// Sender logos by lower-case domain: a data URL, or "" for none. Bounded.
import type { SenderLogo } from "../../generated/models";
import { domainOf } from "../../lib/format";
import { createStore, type Readable } from "../../store/createStore";

const MAX_DOMAINS = 1024;

export interface LogoState {
  byDomain: ReadonlyMap<string, string>;
}

export interface LogoStore extends Readable<LogoState> {
  get(domain: string): string | undefined;
  set(domain: string, logo: string): void;
  alias(asked: string, answered: string): void;
  // A lookup the backend finished later (mail:sender-logo).
  update(logo: SenderLogo): void;
  // Asks the mail service once per domain; a slow or failed answer leaves
  // the domain without a logo.
  lookup(address: string, ask: (address: string) => Promise<SenderLogo>): void;
}

export const LOOKUP_FALLBACK_MS = 6000;

// What the page's images made of logo URLs: those that loaded and those that
// failed, for the page's lifetime (bounded), shared by every avatar. An
// avatar given a URL that loaded before shows it at once, without waiting for
// it to load again; one that failed shows the initials.
export const logoImages = {
  loaded: new Set<string>(),
  broken: new Set<string>(),
  mark(set: Set<string>, url: string) {
    set.delete(url);
    set.add(url);
    while (set.size > MAX_DOMAINS) set.delete(set.values().next().value as string);
  },
};

// Watches a logo's image until it has loaded (marked in logoImages.loaded,
// then `loaded`) or failed (logoImages.broken, then `broken`). Some engines
// tell neither of an image they had already, so its state is read at once,
// again after 400 ms, and after 2.5 s one still loading is shown as it comes.
// Returns the function that ends the watch.
export function watchLogo(img: HTMLImageElement, url: string, loaded: () => void, broken: () => void): () => void {
  let over = false;
  const done = (ok: boolean) => {
    if (over) return;
    over = true;
    end();
    if (ok) {
      logoImages.mark(logoImages.loaded, url);
      loaded();
    } else {
      logoImages.mark(logoImages.broken, url);
      broken();
    }
  };
  const check = (final: boolean) => {
    if (over) return;
    if (img.complete && img.naturalWidth > 0) done(true);
    else if (img.complete && img.naturalWidth === 0 && img.getAttribute("src")) done(false);
    else if (final) done(true);
  };
  const onLoad = () => done(true);
  const onError = () => done(false);
  img.addEventListener("load", onLoad);
  img.addEventListener("error", onError);
  const t1 = setTimeout(() => check(false), 400);
  const t2 = setTimeout(() => check(true), 2500);
  const end = () => {
    over = true;
    clearTimeout(t1);
    clearTimeout(t2);
    img.removeEventListener("load", onLoad);
    img.removeEventListener("error", onError);
  };
  check(false);
  return end;
}

// The map with each domain's logo written in (the oldest domains leave past
// the bound); the same map when none of them changes.
function withLogos(from: ReadonlyMap<string, string>, logos: [domain: string, logo: string][]): ReadonlyMap<string, string> {
  let next: Map<string, string> | null = null;
  for (const [domain, logo] of logos) {
    if ((next ?? from).get(domain) === logo) continue;
    next ??= new Map(from);
    next.set(domain, logo);
  }
  if (!next) return from;
  while (next.size > MAX_DOMAINS) next.delete(next.keys().next().value as string);
  return next;
}

export function createLogoStore(): LogoStore {
  const state = createStore<LogoState>({ byDomain: new Map() });
  const byDomain = () => state.getState().byDomain;
  const put = (logos: [string, string][]) => state.setState({ byDomain: withLogos(byDomain(), logos) });
  const aliases = new Map<string, string>(); // asked -> answered
  const inFlight = new Set<string>();
  const store: LogoStore = {
    getState: state.getState,
    subscribe: state.subscribe,
    get: (d) => byDomain().get(d),
    set(d, logo) {
      put([[d, logo]]);
    },
    alias(asked, answered) {
      aliases.delete(asked);
      aliases.set(asked, answered);
      while (aliases.size > MAX_DOMAINS) aliases.delete(aliases.keys().next().value as string);
    },
    update(logo) {
      const d = (logo?.domain ?? "").trim().toLowerCase();
      if (!d) return;
      const url = logo.dataUrl ?? "";
      const logos: [string, string][] = [[d, url]];
      for (const [asked, answered] of aliases) if (answered === d) logos.push([asked, url]);
      put(logos);
    },
    lookup(address, ask) {
      const domain = domainOf(address);
      if (!domain || byDomain().has(domain) || inFlight.has(domain)) return;
      inFlight.add(domain);
      const timer = setTimeout(() => {
        if (!byDomain().has(domain)) store.set(domain, "");
      }, LOOKUP_FALLBACK_MS);
      const done = () => {
        clearTimeout(timer);
        inFlight.delete(domain);
      };
      let answer: Promise<SenderLogo>;
      try {
        answer = ask(address);
      } catch {
        answer = Promise.reject(new Error("lookup failed"));
      }
      answer.then(
        (r) => {
          done();
          const logo = r?.dataUrl ?? "";
          const answered = (r?.domain ?? "").trim().toLowerCase();
          if (answered && answered !== domain) {
            store.alias(domain, answered);
            store.set(answered, logo);
          }
          store.set(domain, logo);
        },
        () => {
          done();
          store.set(domain, "");
        },
      );
    },
  };
  return store;
}

declare module "../../page/context" {
  interface AppDeps {
    logos: LogoStore;
  }
}
