// A row's short date. Scrolling hands rows their messages again and again,
// and formatting a date is much of what drawing a row costs, so each text is
// formatted once: per calendar day for the days before today (every message
// of that day reads the same), per minute for today's times. The texts are
// kept for the current day only.
import type { MessageSummary } from "../../generated/models";
import { shortDate } from "../../lib/format";

const MINUTE = 60_000;
const MAX_TEXTS = 4096;
const texts = new Map<number, string>();

// The start of today and of tomorrow (local time), refreshed when today ends.
let today = -1;
let tomorrow = -1;
function refreshDay(now: number) {
  if (now >= today && now < tomorrow) return;
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  today = d.getTime();
  d.setDate(d.getDate() + 1);
  tomorrow = d.getTime();
  texts.clear();
}

function startOfDay(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function rowDate(m: MessageSummary, now: number = Date.now()): string {
  const t = m.internalDate || m.date;
  if (!t) return "";
  refreshDay(now);
  // Today's texts by minute (as negative keys), other days' by their start.
  const key = t >= today && t < tomorrow ? -1 - Math.floor(t / MINUTE) : startOfDay(t);
  let text = texts.get(key);
  if (text === undefined) {
    if (texts.size >= MAX_TEXTS) texts.clear();
    text = shortDate(t, now);
    texts.set(key, text);
  }
  return text;
}
