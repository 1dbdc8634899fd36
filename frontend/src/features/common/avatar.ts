// What a sender's round picture shows (the organisation's logo when one is
// known, else coloured initials; an empty placeholder while the logo is
// asked for), and that picture drawn into an element outside React, as the
// message list's rows draw it (SenderAvatar.tsx draws it with React).
import { mailApi } from "../../api/facades";
import type { Address } from "../../generated/models";
import { colourSlot, domainOf, initials } from "../../lib/format";
import { logoImages, watchLogo, type LogoStore } from "./logos";

export type Sender = string | Partial<Address> | null | undefined;

export type AvatarShows =
  | { kind: "placeholder" }
  | { kind: "logo"; url: string }
  | { kind: "initials"; text: string; hue: number };

function parts(sender: Sender): { name: string; address: string } {
  if (typeof sender === "string") return { name: "", address: sender };
  return { name: sender?.name ?? "", address: sender?.address ?? "" };
}

// Initials and colour by sender, computed once each (bounded).
const faces = new Map<string, { kind: "initials"; text: string; hue: number }>();
const MAX_FACES = 4096;
function face(name: string, address: string): AvatarShows {
  const k = name + "\n" + address;
  let f = faces.get(k);
  if (!f) {
    if (faces.size >= MAX_FACES) faces.clear();
    f = { kind: "initials", text: initials(name, address), hue: colourSlot(address, name) };
    faces.set(k, f);
  }
  return f;
}

const PLACEHOLDER: AvatarShows = { kind: "placeholder" };

// The store asks the mail service once per domain.
export const askLogo = (address: string) => mailApi.senderLogo(address);

// The sender's address and domain: the domain's logo is looked up by them.
export function senderDomain(sender: Sender): { address: string; domain: string } {
  const { address } = parts(sender);
  return { address, domain: domainOf(address) };
}

// `logo` is the logo store's value for the sender's domain: undefined while
// it is asked for, "" for none.
export function avatarShows(sender: Sender, enabled: boolean, logo: string | undefined): AvatarShows {
  const { name, address } = parts(sender);
  const value = !enabled || !domainOf(address) ? "" : logo;
  if (value === undefined) return PLACEHOLDER;
  if (value && !logoImages.broken.has(value)) return { kind: "logo", url: value };
  return face(name, address);
}

// ---- drawn outside React ----

interface Drawn {
  shows: AvatarShows | null;
  img: HTMLImageElement | null;
  text: Text | null;
  stop: (() => void) | null;
}

const drawn = new WeakMap<HTMLElement, Drawn>();

function same(a: AvatarShows | null, b: AvatarShows): boolean {
  if (!a || a.kind !== b.kind) return false;
  if (a.kind === "logo") return a.url === (b as { url: string }).url;
  if (a.kind === "initials") return a.text === (b as { text: string }).text && a.hue === (b as { hue: number }).hue;
  return true;
}

// Draws the sender's picture into `el` (a span of class "avatar" that only
// this function writes into), asking the logo store for the domain's logo
// once. A logo that fails to load calls `onBroken`; the caller draws again
// and the sender's initials show. Returns whether anything was written.
export function paintAvatar(el: HTMLElement, sender: Sender, enabled: boolean, logos: LogoStore, onBroken: () => void): boolean {
  const { address, domain } = senderDomain(sender);
  const logo = domain ? logos.get(domain) : "";
  if (enabled && logo === undefined) logos.lookup(address, askLogo);
  const shows = avatarShows(sender, enabled, logo);
  let d = drawn.get(el);
  if (!d) {
    d = { shows: null, img: null, text: null, stop: null };
    drawn.set(el, d);
  }
  if (same(d.shows, shows)) return false;
  d.stop?.();
  d.stop = null;
  d.shows = shows;
  if (shows.kind === "placeholder") {
    el.className = "avatar placeholder";
    el.replaceChildren();
  } else if (shows.kind === "initials") {
    el.className = "avatar initials hue-" + shows.hue;
    d.text ??= document.createTextNode("");
    d.text.data = shows.text;
    if (el.firstChild !== d.text || el.childNodes.length !== 1) el.replaceChildren(d.text);
  } else {
    el.className = "avatar";
    if (!d.img) {
      d.img = document.createElement("img");
      d.img.alt = "";
      d.img.draggable = false;
    }
    const img = d.img;
    const url = shows.url;
    const loaded = logoImages.loaded.has(url);
    img.className = loaded ? "logo loaded" : "logo";
    if (img.getAttribute("src") !== url) img.setAttribute("src", url);
    if (el.firstChild !== img || el.childNodes.length !== 1) el.replaceChildren(img);
    if (!loaded) {
      d.stop = watchLogo(img, url, () => img.classList.add("loaded"), () => {
        // Drawn again by the caller: the initials show now.
        if (d!.shows?.kind === "logo" && d!.shows.url === url) d!.shows = null;
        onBroken();
      });
    }
  }
  return true;
}
