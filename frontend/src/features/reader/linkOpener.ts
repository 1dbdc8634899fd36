// What a click on a link in a shown message does: web links go to the
// system's browser, mailto links open a new message, every other scheme
// (javascript:, data:, file:, relative links) does nothing.
import type { UiError } from "../../api/errors";

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function addresses(text: string): string[] {
  return text
    .split(",")
    .map((a) => a.trim())
    .filter((a) => a !== "");
}

// The recipients of a mailto link: the addresses before "?" and those of
// every "to" parameter. Subject, body and copies are not taken over.
export function mailtoAddresses(href: string): string[] {
  const rest = href.trim().slice("mailto:".length);
  const q = rest.indexOf("?");
  const path = q < 0 ? rest : rest.slice(0, q);
  const out = addresses(decode(path));
  if (q >= 0) {
    for (const param of rest.slice(q + 1).split("&")) {
      const eq = param.indexOf("=");
      const name = eq < 0 ? param : param.slice(0, eq);
      if (decode(name).toLowerCase() !== "to" || eq < 0) continue;
      out.push(...addresses(decode(param.slice(eq + 1))));
    }
  }
  return out;
}

export type LinkKind = "web" | "mailto" | "ignored";

export function linkKind(href: string): LinkKind {
  const l = href.trim().toLowerCase();
  if (l.startsWith("http://") || l.startsWith("https://")) return "web";
  if (l.startsWith("mailto:")) return "mailto";
  return "ignored";
}

export interface LinkDeps {
  openURL(url: string): Promise<void>;
  composeNew(to: string[]): unknown;
  toastError(text: string): void;
}

export function openLink(href: string, deps: LinkDeps): void {
  const link = href.trim();
  switch (linkKind(link)) {
    case "web":
      deps.openURL(link).catch((e: UiError) => deps.toastError("Couldn't open link: " + (e?.message ?? String(e))));
      return;
    case "mailto":
      deps.composeNew(mailtoAddresses(link));
      return;
    default:
      return;
  }
}
