// Sender logos by lower-case domain: a data URL, or "" for none. Bounded.
import type { SenderLogo } from "../../generated/models";
import { domainOf } from "../../lib/format";

const MAX_DOMAINS = 1024;

export interface LogoStore {
  get(domain: string): string | undefined;
  set(domain: string, logo: string): void;
  alias(asked: string, answered: string): void;
  // A lookup the backend finished later (mail:sender-logo).
  update(logo: SenderLogo): void;
  subscribe(listener: () => void): () => void;
  // Asks the mail service once per domain; a slow or failed answer leaves
  // the domain without a logo.
  lookup(address: string, ask: (address: string) => Promise<SenderLogo>): void;
}

export const LOOKUP_FALLBACK_MS = 6000;

export function createLogoStore(): LogoStore {
  const byDomain = new Map<string, string>();
  const aliases = new Map<string, string>(); // asked -> answered
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  const put = (domain: string, logo: string): boolean => {
    if (byDomain.get(domain) === logo) return false;
    byDomain.set(domain, logo);
    while (byDomain.size > MAX_DOMAINS) byDomain.delete(byDomain.keys().next().value as string);
    return true;
  };
  const inFlight = new Set<string>();
  const store: LogoStore = {
    get: (d) => byDomain.get(d),
    set(d, logo) {
      if (put(d, logo)) notify();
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
      let changed = put(d, url);
      for (const [asked, answered] of aliases) if (answered === d) changed = put(asked, url) || changed;
      if (changed) notify();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    lookup(address, ask) {
      const domain = domainOf(address);
      if (!domain || byDomain.has(domain) || inFlight.has(domain)) return;
      inFlight.add(domain);
      const timer = setTimeout(() => {
        if (!byDomain.has(domain)) store.set(domain, "");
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
