// Keyboard shortcuts of the desktop layout: which key means what, when a key
// is left alone, and what the keys that go over the rows do (the message
// actions' keys, and what they do, are in their table: messageActions.ts).
import type { AppStore } from "../store/appStore";
import type { MessageKey } from "../store/keys";
import type { MailActions } from "../features/actions/mailActions";
import { actionEnv, actionKeys, runKey, type MessageActionId } from "../features/actions/messageActions";
import { shownRows } from "../features/list/listModel";
import type { DraftOpener } from "../features/compose/openDraft";

// What the keys that are not a message action's do.
type NavAction = "next" | "prev" | "open" | "search" | "escape";

export type ShortcutAction = NavAction | MessageActionId;

// The message actions' keys come from their table.
const KEYS: Record<string, ShortcutAction> = {
  j: "next",
  ArrowDown: "next",
  k: "prev",
  ArrowUp: "prev",
  Enter: "open",
  "/": "search",
  Escape: "escape",
  ...actionKeys(),
};

// Where the focus is, as far as shortcuts care.
export type FocusKind = "none" | "editable" | "searchBox" | "button" | "list";

export interface KeyInput {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

export interface KeyContext {
  focus: FocusKind;
  modalOpen: boolean;
  movePicker: boolean;
}

// The action a key press asks for in its context, or null to leave it alone.
export function resolveShortcut(e: KeyInput, ctx: KeyContext): ShortcutAction | null {
  if (e.defaultPrevented || e.isComposing) return null;
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  const action = KEYS[e.key] ?? null;
  if (!action || ctx.modalOpen) return null;
  if (ctx.focus === "editable") return null;
  if (ctx.focus === "searchBox") return action === "escape" ? "escape" : null;
  if (ctx.movePicker) return action === "escape" ? "escape" : null;
  if ((e.key === "ArrowUp" || e.key === "ArrowDown") && ctx.focus !== "list") return null;
  if (e.key === "Enter" && ctx.focus === "button") return null;
  return action;
}

const TEXT_INPUTS = new Set(["text", "search", "email", "password", "url", "tel", "number", "date", "datetime-local", "month", "time", "week", ""]);

export function focusKind(el: Element | null): FocusKind {
  if (!el || el === document.body) return "none";
  if (el.closest("[data-list-search], .list-search") && el instanceof HTMLInputElement) return "searchBox";
  if (el instanceof HTMLInputElement) {
    if (el.type === "checkbox" || el.type === "radio") return el.closest("[data-message-list]") ? "list" : "none";
    if (TEXT_INPUTS.has(el.type) || !["button", "submit", "reset", "range", "color", "file", "image"].includes(el.type)) return "editable";
  }
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement || el instanceof HTMLIFrameElement) return "editable";
  if ((el as HTMLElement).isContentEditable) return "editable";
  if (el instanceof HTMLButtonElement || el instanceof HTMLAnchorElement || el.tagName === "SUMMARY") return "button";
  if (el.closest("[data-message-list]")) return "list";
  return "none";
}

export function modalOpen(store: AppStore): boolean {
  const s = store.getState();
  if (s.dialogs.accounts) return true;
  const active = s.compose.active ? s.compose.sheets[s.compose.active] : null;
  if (active && !active.minimized) return true;
  return !!document.querySelector("[aria-modal='true'], [data-modal], [data-folder-menu-open]");
}

export interface ShortcutDeps {
  store: AppStore;
  actions: MailActions;
  openDraft?: DraftOpener;
  focusReader?: () => void;
}

// The actions over the store, with the last known index of the selected row
// so that next and prev go on from a message that has just left the rows.
export function createShortcutRunner({ store, actions, openDraft, focusReader }: ShortcutDeps) {
  let lastIndex: { key: MessageKey; index: number } | null = null;
  const env = actionEnv(store, actions, openDraft);

  const track = () => {
    const s = store.getState();
    const sel = s.view.selected;
    if (!sel) {
      lastIndex = null;
      return;
    }
    const i = shownRows(s).indexOf(sel);
    if (i >= 0) lastIndex = { key: sel, index: i };
    else if (lastIndex && lastIndex.key !== sel) lastIndex = null;
  };

  const step = (dir: 1 | -1): boolean => {
    const s = store.getState();
    const rows = shownRows(s);
    if (rows.length === 0) return false;
    const sel = s.view.selected;
    const at = sel ? rows.indexOf(sel) : -1;
    let next: number;
    if (at >= 0) next = Math.min(rows.length - 1, Math.max(0, at + dir));
    else if (sel && lastIndex && lastIndex.key === sel) next = dir === 1 ? lastIndex.index : lastIndex.index - 1;
    else next = dir === 1 ? 0 : rows.length - 1;
    next = Math.min(rows.length - 1, Math.max(0, next));
    store.select(rows[next]);
    track();
    return true;
  };

  const run = (action: ShortcutAction): boolean => {
    const s = store.getState();
    const sel = s.view.selected;
    switch (action) {
      case "next":
        return step(1);
      case "prev":
        return step(-1);
      case "open": {
        const rows = shownRows(s);
        if (!sel) {
          if (rows.length === 0) return false;
          store.select(rows[0]);
          track();
        }
        focusReader?.();
        return true;
      }
      case "search":
        window.dispatchEvent(new Event("orvesta:focus-search"));
        return true;
      case "escape":
        if (s.dialogs.movePicker) {
          actions.closeMovePicker();
          return true;
        }
        if (s.view.multi.length > 0) {
          actions.clearMulti();
          return true;
        }
        if (s.view.selectMode) {
          store.setSelectMode(false);
          return true;
        }
        if (s.view.search) {
          store.setSearch(null);
          return true;
        }
        if (sel) {
          store.select(null);
          track();
          return true;
        }
        return false;
      default:
        return runKey(action, env);
    }
  };

  const unsubscribe = store.subscribe(track);
  return { run, track, dispose: unsubscribe };
}

// Installs the handler on the window; returns the function that removes it.
export function installShortcuts(deps: ShortcutDeps): () => void {
  const runner = createShortcutRunner(deps);
  const onKey = (e: KeyboardEvent) => {
    const focus = focusKind(document.activeElement);
    const action = resolveShortcut(e, { focus, modalOpen: modalOpen(deps.store), movePicker: deps.store.getState().dialogs.movePicker });
    if (!action) return;
    if (focus === "searchBox") (document.activeElement as HTMLElement).blur();
    if (runner.run(action)) e.preventDefault();
  };
  window.addEventListener("keydown", onKey);
  return () => {
    window.removeEventListener("keydown", onKey);
    runner.dispose();
  };
}
