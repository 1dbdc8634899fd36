// The first screen, drawn before the rest of the interface has loaded. The
// window writes into the start page, as an inert JSON block, the first rows
// of each account's inbox as the cache held them when the page was served.
// The rows of the account the interface starts on are drawn, as text, over
// the list's place in the static layout (index.html), and stay until the
// interface's own list has its first answer (releaseFirstScreen): from then
// on only the interface's rows show.
import type { Address, MessageSummary } from "../generated/models";
import { colourSlot, displayName, domainOf, initials } from "../lib/format";
import { readStored } from "../lib/storage";
import { rowDate } from "../features/list/rowDate";
import { ROW_HEIGHT } from "../features/list/virtual";
import { listKey } from "../store/keys";
import { PHONE_WIDTH } from "../store/selectors";
import type { AppState } from "../store/state";
import { BOOT_MARKS, afterNextPaint, mark } from "./marks";

export const FIRST_SCREEN_ID = "first-screen";
const ROWS_ID = "first-rows";
// Where the interface keeps the account it shows (store/appStore.ts).
const ACTIVE_ACCOUNT_KEY = "orvesta.activeAccount.v1";

// Whether the window told this page that it is a restart (as keeper.ts
// reads it; read here without the bridge, which loads with the interface).
function restartedPage(): boolean {
  return (globalThis as { __orvestaRestarted?: unknown }).__orvestaRestarted === true;
}

export interface FirstRows {
  accountId: string;
  folderId: number;
  rows: MessageSummary[];
}

interface Entry {
  id: string;
  enabled: boolean;
  folderId?: number;
  rows?: unknown[];
}

function isEntry(v: unknown): v is Entry {
  if (!v || typeof v !== "object") return false;
  const e = v as Entry;
  return (
    typeof e.id === "string" &&
    typeof e.enabled === "boolean" &&
    (e.folderId === undefined || typeof e.folderId === "number") &&
    (e.rows === undefined || Array.isArray(e.rows))
  );
}

function isAddress(v: unknown): v is Address {
  return !!v && typeof v === "object" && typeof (v as Address).address === "string";
}

function isSummary(v: unknown): v is MessageSummary {
  if (!v || typeof v !== "object") return false;
  const m = v as MessageSummary;
  return (
    typeof m.subject === "string" &&
    typeof m.snippet === "string" &&
    typeof m.date === "number" &&
    typeof m.internalDate === "number" &&
    typeof m.seen === "boolean" &&
    typeof m.draft === "boolean" &&
    typeof m.pending === "boolean" &&
    isAddress(m.from)
  );
}

// The rows of the account the interface starts on, as it picks it: the
// account it showed last when that one is there, else the first enabled one,
// else the first; its inbox. Null when the page carries none (or after the
// page restarted, when the interface goes back to the view it kept).
export function firstRows(text: string | null | undefined, stored: string | null, restarted: boolean): FirstRows | null {
  if (!text || restarted) return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  const accounts = (data as { accounts?: unknown })?.accounts;
  if (!Array.isArray(accounts) || !accounts.every(isEntry)) return null;
  const start =
    (stored && stored !== "*" ? accounts.find((a) => a.id === stored) : undefined) ?? accounts.find((a) => a.enabled) ?? accounts[0];
  if (!start || start.folderId === undefined || !start.rows || !start.rows.every(isSummary)) return null;
  return { accountId: start.id, folderId: start.folderId, rows: start.rows as MessageSummary[] };
}

function span(cls: string, text?: string): HTMLSpanElement {
  const el = document.createElement("span");
  el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

// A row as the list draws it (MessageRow.tsx, rowPaint.ts, rowFace.tsx),
// its texts written as text.
function rowElement(m: MessageSummary, top: number): HTMLElement {
  const row = document.createElement("div");
  row.className = "msg-row" + (m.seen ? "" : " unread") + (m.pending ? " pending" : "");
  row.style.cssText = `position:absolute;left:0;right:0;height:${ROW_HEIGHT}px;top:${top}px`;
  const contents = document.createElement("div");
  contents.className = "row-contents";
  contents.append(span(m.seen ? "row-unread-dot" : "row-unread-dot lit"));
  const name = m.from.name ?? "";
  const avatar = span(domainOf(m.from.address) ? "avatar placeholder" : `avatar initials hue-${colourSlot(m.from.address, name)}`);
  if (!domainOf(m.from.address)) avatar.textContent = initials(name, m.from.address);
  avatar.style.cssText = "width:36px;height:36px;font-size:13px";
  contents.append(avatar);
  const main = document.createElement("div");
  main.className = "row-main";
  const line1 = document.createElement("div");
  line1.className = "row-line1";
  const sender = span("row-sender");
  if (m.draft) {
    const mark = document.createElement("em");
    mark.className = "draft-mark";
    mark.textContent = "Draft";
    sender.append(mark);
  } else {
    sender.textContent = displayName(m.from);
  }
  line1.append(sender, span("row-date", rowDate(m)));
  const line2 = document.createElement("div");
  line2.className = "row-line2";
  line2.append(span("row-subject", m.subject || "(no subject)"));
  const line3 = document.createElement("div");
  line3.className = "row-line3";
  line3.append(span("row-snippet", m.snippet), span("row-star-slot"));
  main.append(line1, line2, line3);
  contents.append(main);
  row.append(contents);
  return row;
}

function background(el: Element | null): string {
  for (let e = el; e; e = e.parentElement) {
    const bg = getComputedStyle(e).backgroundColor;
    if (bg && bg !== "transparent" && bg !== "rgba(0, 0, 0, 0)") return bg;
  }
  return "";
}

// Draws the first rows over the static layout's list and marks them painted.
// Answers whether it drew: nothing on the phone's layout (the static layout
// is the desktop's), without data, or without the static layout.
export function drawFirstScreen(doc: Document = document): boolean {
  if (window.innerWidth < PHONE_WIDTH) return false;
  // Read once: the block is not kept in the page.
  const block = doc.getElementById(FIRST_SCREEN_ID);
  const first = firstRows(block?.textContent, readStored(ACTIVE_ACCOUNT_KEY), restartedPage());
  block?.remove();
  const place = doc.querySelector("#boot-shell .list-scroll");
  if (!first || first.rows.length === 0 || !place) return false;
  const r = place.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return false;
  const layer = doc.createElement("div");
  layer.id = ROWS_ID;
  layer.setAttribute("aria-hidden", "true");
  layer.inert = true;
  layer.style.cssText =
    `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;` +
    `overflow:hidden;pointer-events:none;background:${background(place)}`;
  const shown = Math.min(first.rows.length, Math.ceil(r.height / ROW_HEIGHT));
  for (let i = 0; i < shown; i++) layer.append(rowElement(first.rows[i], i * ROW_HEIGHT));
  doc.body.append(layer);
  afterNextPaint(() => mark(BOOT_MARKS.rowsPainted));
  return true;
}

// Removes the first rows once the interface's list has had its first answer
// (its rows, or that it has none, are then on screen in their place), or
// once the boot is done on a view without that list. Answers its stop.
export function releaseFirstScreen(store: { getState(): AppState; subscribe(fn: () => void): () => void }, doc: Document = document): () => void {
  if (!doc.getElementById(ROWS_ID)) return () => {};
  let cancel: (() => void) | null = null;
  let off = () => {};
  const answered = (s: AppState) => {
    if (!s.booted) return false;
    if (s.view.search || !s.view.query.accountId) return true;
    const list = s.lists[listKey(s.view.query)];
    return !!list && list.status !== "loading";
  };
  const check = () => {
    if (cancel || !answered(store.getState())) return;
    off();
    // After the frame that shows the interface's rows.
    cancel = afterNextPaint(() => doc.getElementById(ROWS_ID)?.remove());
  };
  // A window that changes its size changes the list's place.
  const resized = () => doc.getElementById(ROWS_ID)?.remove();
  window.addEventListener("resize", resized);
  off = store.subscribe(check);
  check();
  return () => {
    off();
    cancel?.();
    window.removeEventListener("resize", resized);
    doc.getElementById(ROWS_ID)?.remove();
  };
}
