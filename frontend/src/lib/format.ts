// Formatting helpers shared by the screens. Times are shown in the user's
// locale and zone; `now` and `locale` may be given for a fixed clock.
import type { Address } from "../generated/models";
import { fnv1aUnits } from "./fnv";

const DAY = 86400000;

function startOfDay(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// A list formats a date for every row it renders; building the formatter is
// what costs (toLocaleDateString with options builds one per call), so the
// formatters are kept, a few per locale.
type DateKind = "time" | "weekday" | "monthDay" | "yearMonthDay" | "long";
const DATE_OPTIONS: Record<DateKind, Intl.DateTimeFormatOptions> = {
  long: { dateStyle: "medium", timeStyle: "short" },
  time: { hour: "numeric", minute: "2-digit" },
  weekday: { weekday: "short" },
  monthDay: { month: "short", day: "numeric" },
  yearMonthDay: { year: "numeric", month: "short", day: "numeric" },
};
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string | undefined, kind: DateKind): Intl.DateTimeFormat {
  const key = (locale ?? "") + "|" + kind;
  let f = formatters.get(key);
  if (!f) {
    if (formatters.size >= 64) formatters.clear();
    f = new Intl.DateTimeFormat(locale, DATE_OPTIONS[kind]);
    formatters.set(key, f);
  }
  return f;
}

export function shortDate(t: number | null | undefined, now: number = Date.now(), locale?: string): string {
  if (!t) return "";
  const d = new Date(t);
  const n = new Date(now);
  if (startOfDay(t) === startOfDay(now)) return formatter(locale, "time").format(d);
  // Whole days between the two starts, rounded to absorb a daylight-saving hour.
  const days = Math.round((startOfDay(now) - startOfDay(t)) / DAY);
  if (days > 0 && days < 6) return formatter(locale, "weekday").format(d);
  if (d.getFullYear() === n.getFullYear()) return formatter(locale, "monthDay").format(d);
  return formatter(locale, "yearMonthDay").format(d);
}

export function longDate(t: number | null | undefined, locale?: string): string {
  if (!t) return "";
  return formatter(locale, "long").format(new Date(t));
}

export function age(t: number | null | undefined, now: number = Date.now()): string {
  if (!t) return "never";
  const s = (now - t) / 1000;
  if (s < 45) return "just now";
  const min = Math.round(s / 60);
  if (min < 60) return min + " min ago";
  const h = Math.round(s / 3600);
  if (h < 24) return h + " h ago";
  return Math.round(s / 86400) + " d ago";
}

export function countdown(t: number, now: number = Date.now()): string {
  const left = Math.max(0, Math.ceil((t - now) / 1000));
  if (left < 60) return left + " s";
  return Math.floor(left / 60) + " min " + (left % 60) + " s";
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function size(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return "0 B";
  if (bytes < 1000) return bytes + " B";
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  // Rounding may carry to 1000 (999,950 B): show it in the next unit.
  if (v < 10) {
    const r = Math.round(v * 10) / 10;
    return (r < 10 ? r.toFixed(1) : String(r)) + " " + UNITS[u];
  }
  const r = Math.round(v);
  if (r >= 1000 && u < UNITS.length - 1) return "1.0 " + UNITS[u + 1];
  return r + " " + UNITS[u];
}

export function displayName(a: Partial<Address> | null | undefined): string {
  const name = a?.name?.trim();
  if (name) return name;
  if (a?.address) return a.address;
  return "(unknown)";
}

export function fullAddress(a: Partial<Address> | null | undefined): string {
  if (!a) return "";
  const name = a.name?.trim();
  if (name) return name + " <" + (a.address ?? "") + ">";
  return a.address ?? "";
}

export function addressList(list: Address[] | null | undefined, n: number): string {
  const all = list ?? [];
  const shown = all.slice(0, n).map(displayName).join(", ");
  return all.length > n ? shown + " +" + (all.length - n) : shown;
}

export function countPhrase(n: number, word: string, plural?: string): string {
  return n + " " + (n === 1 ? word : plural ?? word + "s");
}

export function domainOf(address: string | null | undefined): string {
  const a = (address ?? "").trim();
  const at = a.lastIndexOf("@");
  if (at < 0 || at === a.length - 1) return "";
  return a.slice(at + 1).toLowerCase();
}

export function initials(name: string | null | undefined, address?: string | null): string {
  let src = (name ?? "").trim() || (address ?? "").trim();
  src = src.replace(/[<>"]/g, "");
  if (!src) return "?";
  const parts = src.split(/[\s@._-]+/).filter(Boolean);
  const out = parts.length >= 2 ? [...parts[0]][0] + [...parts[1]][0] : [...(parts[0] ?? src)].slice(0, 2).join("");
  return (out || "?").toUpperCase();
}

export function colourSlot(address: string | null | undefined, name?: string | null): number {
  const a = (address ?? "").trim().toLowerCase();
  const src = a || (name ?? "").trim().toLowerCase();
  return fnv1aUnits(src) % 8;
}

const NOT_UNREAD_COUNTING = new Set(["trash", "junk", "sent", "drafts"]);

export function countsUnread(role: string): boolean {
  return !NOT_UNREAD_COUNTING.has(role);
}

export function countLine(total: number, unseen: number, role: string): string {
  return countsUnread(role) ? unseen + " unread · " + total + " total" : total + " total";
}

// The most a title attribute fed from mail shows, in characters. The window
// draws a title as a tooltip of one line wherever it has no white space to
// wrap at; the toolkit cannot draw one wider than 32,767 px (it shows a black
// band across the screen instead), and a few lines is all a tooltip is for.
export const TOOLTIP_LIMIT = 300;

// A tooltip wraps only where a line may break, so a run of characters
// without white space draws as one line however wide: three hundred of them
// make a tooltip some 2,400 px wide, past the edge of a screen. A run gets a
// break opportunity (a zero-width space) after every TOOLTIP_RUN characters;
// two dozen characters of any letters fit on a screen.
export const TOOLTIP_RUN = 24;
const ZWSP = "\u200b";

let graphemes: Intl.Segmenter | null | undefined;

function segmenter(): Intl.Segmenter | null {
  if (graphemes === undefined) graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  return graphemes;
}

// The text with a zero-width space after every TOOLTIP_RUN graphemes (code
// points without a segmenter) of a run without white space or a break, when
// more follow in the run.
function breakRuns(text: string): string {
  if (text.length <= TOOLTIP_RUN) return text;
  const seg = segmenter();
  const parts: Iterable<string> = seg ? Array.from(seg.segment(text), (s) => s.segment) : Array.from(text);
  let out = "";
  let run = 0;
  for (const g of parts) {
    if (/^[\s\u200b]/.test(g)) run = 0;
    else if (run++ === TOOLTIP_RUN) {
      out += ZWSP;
      run = 1;
    }
    out += g;
  }
  return out;
}

// A title attribute's value from mail (a subject, a name, a file name): at
// most TOOLTIP_LIMIT characters, then "…". The cut goes between two graphemes
// (a letter keeps its marks, an emoji sequence stays whole) unless the text
// is one grapheme that long, and never inside a pair of surrogates. Long runs
// get break opportunities (TOOLTIP_RUN), between graphemes.
export function tooltip(text: string): string;
export function tooltip(text: string | null | undefined): string | undefined;
export function tooltip(text: string | null | undefined): string | undefined {
  if (text == null) return undefined;
  return breakRuns(cut(text));
}

function cut(text: string): string {
  if (text.length <= TOOLTIP_LIMIT) return text;
  let end = 0;
  for (let n = 0; n < TOOLTIP_LIMIT && end < text.length; n++) {
    const c = text.charCodeAt(end);
    const d = text.charCodeAt(end + 1);
    end += c >= 0xd800 && c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff ? 2 : 1;
  }
  if (end >= text.length) return text;
  const seg = segmenter();
  if (seg) {
    // Whether a grapheme ends at `end` depends on the few characters after it.
    const at = seg.segment(text.slice(0, end + 4)).containing(end);
    if (at && at.index > 0) end = at.index;
  }
  return text.slice(0, end) + "…";
}
