// Sender logos by lower-case domain: a data URL, or "" for none. Bounded.
import type { SenderLogo } from "../generated/models";

const MAX_DOMAINS = 1024;

export interface LogoStore {
  get(domain: string): string | undefined;
  set(domain: string, logo: string): void;
  alias(asked: string, answered: string): void;
  // A lookup the backend finished later (mail:sender-logo).
  update(logo: SenderLogo): void;
  subscribe(listener: () => void): () => void;
}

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
  return {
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
  };
}
