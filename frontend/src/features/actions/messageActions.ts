// The message actions, written once: for each its desktop key, what every
// surface that shows it calls it (label, icon, the phone's word, its title),
// when it is shown and enabled there, and what it does. The reader's toolbar
// and its summary of a selection, the list's toolbar and selection bar, the
// phone's bars, a swiped row's tray and the desktop's shortcuts all draw
// their message actions from this table, each in the order SURFACES gives.
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";
import { draftOpener, type DraftOpener } from "../compose/openDraft";
import { replyOpener, type ReplyOpener } from "../compose/replies";
import type { MailActions } from "./mailActions";

export type MessageActionId =
  | "continueDraft" | "reply" | "replyAll" | "forward" | "archive" | "restore" | "delete"
  | "star" | "unread" | "move" | "clearSelection" | "compose" | "multi";

export type Surface =
  | "reader" // the reader's toolbar over one message
  | "readerSelection" // the reader's summary of a multi-selection
  | "listToolbar" // the list's toolbar (desktop)
  | "listSelection" // the list's selection bar (desktop)
  | "phoneTop" // the phone's top bars
  | "phoneMessageTop" // the phone's top bar over a message
  | "phoneMessage" // the phone's bottom bar under a message
  | "phoneSelection" // the phone's bottom bar of a multi-selection
  | "tray"; // the actions a swiped row reveals

// What a surface shows the actions for.
export interface ActionTarget {
  // The messages shown (one for a message's bars, the selection for a
  // selection's bars); `live`, where given, gives the messages acted on at
  // the press (the selection as it is then).
  keys: MessageKey[];
  live?: () => MessageKey[];
  // Whether the message is in Trash (for a selection: all of it), a draft,
  // starred and read.
  inTrash: boolean;
  draft?: boolean;
  flagged?: boolean;
  seen?: boolean;
}

export interface ActionEnv {
  store: AppStore;
  actions: MailActions;
  answer: ReplyOpener;
  continueDraft: DraftOpener;
  // How the surface opens its move picker for these messages.
  openMove?: (keys: MessageKey[]) => void;
}

// The actions' means over the page's store and mail actions. The page's one
// draft opener (AppDeps.openDraft) keeps a second press from opening a draft
// twice; a fresh one is made where none is given.
export function actionEnv(store: AppStore, actions: MailActions, continueDraft: DraftOpener = draftOpener(store)): ActionEnv {
  return { store, actions, answer: replyOpener(store), continueDraft };
}

type Text = string | ((t: ActionTarget) => string);

// How one surface shows an action; what it leaves out, the action says.
interface Face {
  label: Text;
  icon?: Text;
  // The phone bar's word under the icon.
  text?: string;
  // The key is shown in the title ("Reply (r)").
  hint?: boolean;
  title?: (t: ActionTarget, env: ActionEnv) => string;
  danger?: boolean;
  pressed?: (t: ActionTarget) => boolean;
  shown?: (t: ActionTarget) => boolean;
  enabled?: (t: ActionTarget, env: ActionEnv) => boolean;
  run?: (t: ActionTarget, env: ActionEnv) => unknown;
}

interface MessageAction {
  // The desktop keys that do it; the first is the one titles show.
  keys?: readonly string[];
  shown?: (t: ActionTarget) => boolean;
  run: (t: ActionTarget, env: ActionEnv) => unknown;
  // What the key does; false when there is nothing to act on.
  keyboard?: (env: ActionEnv) => boolean;
  on: Partial<Record<Surface, Face>>;
}

const keysOf = (t: ActionTarget) => (t.live ? t.live() : t.keys);
const one = (t: ActionTarget) => t.keys[0];
const selected = (env: ActionEnv) => env.store.getState().view.selected;

// A key that acts on the selection (the checked messages, else the shown one).
const onSelection =
  (run: (keys: MessageKey[], env: ActionEnv) => unknown) =>
  (env: ActionEnv): boolean => {
    const keys = env.actions.selectionKeys();
    if (keys.length === 0) return false;
    void run(keys, env);
    return true;
  };

const answering = (mode: "reply" | "replyAll" | "forward", label: string, icon: string, key: string): MessageAction => ({
  keys: [key],
  run: (t, env) => env.answer(mode, one(t)),
  keyboard: (env) => {
    const sel = selected(env);
    if (!sel) return false;
    void env.answer(mode, sel);
    return true;
  },
  on: { reader: { label, icon, hint: true }, phoneMessage: { label, icon } },
});

const openMove = (t: ActionTarget, env: ActionEnv) => env.openMove?.(keysOf(t));
const oneAccount = (t: ActionTarget, env: ActionEnv) => env.actions.canMove(t.keys);

export const MESSAGE_ACTIONS: Record<MessageActionId, MessageAction> = {
  continueDraft: {
    shown: (t) => !!t.draft,
    run: (t, env) => env.continueDraft(one(t)),
    on: {
      reader: { label: "Continue editing", icon: "pencil" },
      phoneMessage: { label: "Continue editing", icon: "pencil" },
    },
  },
  reply: answering("reply", "Reply", "reply", "r"),
  replyAll: answering("replyAll", "Reply all", "replyAll", "a"),
  forward: answering("forward", "Forward", "forward", "f"),
  archive: {
    keys: ["e"],
    shown: (t) => !t.inTrash,
    run: (t, env) => env.actions.archive(keysOf(t)),
    keyboard: onSelection((keys, env) => env.actions.archive(keys)),
    on: {
      reader: { label: "Archive", icon: "archive", hint: true },
      // (the summary of a selection offers Archive in Trash too)
      readerSelection: { label: "Archive", icon: "archive", shown: () => true },
      listSelection: { label: "Archive" },
      phoneMessage: { label: "Archive", icon: "archive" },
      phoneSelection: { label: "Archive", icon: "archive", text: "Archive" },
      tray: { label: "Archive", icon: "archive" },
    },
  },
  restore: {
    shown: (t) => t.inTrash,
    run: (t, env) => env.actions.restore(keysOf(t)),
    on: {
      reader: { label: "Restore to Inbox", icon: "undo", enabled: (t, env) => env.actions.canRestore(t.keys) },
      listSelection: { label: "Restore to Inbox" },
      phoneMessage: { label: "Restore to Inbox", icon: "undo" },
      phoneSelection: { label: "Restore to Inbox", icon: "undo", text: "Restore" },
      tray: { label: "Restore", icon: "undo" },
    },
  },
  delete: {
    keys: ["#", "Backspace", "Delete"],
    run: (t, env) => env.actions.delete(keysOf(t)),
    keyboard: onSelection((keys, env) => env.actions.delete(keys)),
    on: {
      reader: { label: "Delete", icon: "trash", hint: true },
      readerSelection: { label: "Delete", icon: "trash", danger: true },
      listSelection: { label: "Delete" },
      phoneMessage: { label: "Delete", icon: "trash", danger: true },
      phoneSelection: { label: "Delete", icon: "trash", text: "Delete", danger: true },
      tray: { label: "Delete", icon: "trash" },
    },
  },
  star: {
    keys: ["s"],
    run: (t, env) => env.actions.toggleFlagged(keysOf(t)),
    keyboard: onSelection((keys, env) => env.actions.toggleFlagged(keys)),
    on: {
      reader: {
        label: (t) => (t.flagged ? "Unstar" : "Star"),
        icon: (t) => (t.flagged ? "starFilled" : "star"),
        hint: true,
        pressed: (t) => !!t.flagged,
      },
      listSelection: { label: "Star / unstar" },
      phoneMessage: {
        label: (t) => (t.flagged ? "Unflag" : "Flag"),
        icon: (t) => (t.flagged ? "starFilled" : "star"),
        pressed: (t) => !!t.flagged,
        run: (t, env) => env.actions.setFlagged([one(t)], !t.flagged),
      },
      phoneSelection: { label: "Flag or unflag", icon: "star", text: "Flag" },
    },
  },
  unread: {
    keys: ["u"],
    run: (t, env) => env.actions.toggleRead(keysOf(t)),
    keyboard: onSelection((keys, env) => env.actions.toggleRead(keys)),
    on: {
      reader: {
        label: (t) => (t.seen ? "Mark unread" : "Mark read"),
        icon: (t) => (t.seen ? "mail" : "mailOpen"),
        hint: true,
      },
      readerSelection: { label: "Read / unread", icon: "mailOpen" },
      listSelection: { label: "Mark read / unread" },
      phoneMessage: {
        label: (t) => (t.seen ? "Mark unread" : "Mark read"),
        icon: (t) => (t.seen ? "mail" : "mailOpen"),
        // Marking unread goes back to the list.
        run: (t, env) => {
          void env.actions.markRead([one(t)], !t.seen);
          if (t.seen) env.store.navigate({ type: "back" });
        },
      },
      phoneSelection: { label: "Mark read or unread", icon: "mailOpen", text: "Read" },
    },
  },
  move: {
    run: openMove,
    on: {
      reader: { label: "Move to…", icon: "move", enabled: oneAccount },
      readerSelection: { label: "Move…", icon: "move", enabled: oneAccount },
      listSelection: {
        label: "Move to…",
        icon: "move",
        enabled: oneAccount,
        title: (t, env) => (oneAccount(t, env) ? "Move to…" : "Select messages from one account to move them"),
      },
      phoneMessageTop: { label: "Move to folder", icon: "move", enabled: oneAccount },
      phoneSelection: { label: "Move", icon: "move", text: "Move", enabled: oneAccount },
      // (a row of another account's folder than the picker's is left alone)
      tray: { label: "Move", icon: "move", run: (t, env) => (oneAccount(t, env) ? openMove(t, env) : undefined) },
    },
  },
  clearSelection: {
    run: (_t, env) => env.actions.clearMulti(),
    on: { listSelection: { label: "Clear selection" } },
  },
  compose: {
    keys: ["c"],
    run: (_t, env) => env.actions.composeNew(),
    keyboard: (env) => {
      env.actions.composeNew();
      return true;
    },
    on: {
      listToolbar: { label: "New message", icon: "pencil", hint: true },
      phoneTop: { label: "New message", icon: "pencil" },
    },
  },
  multi: {
    keys: ["x"],
    run: (t, env) => env.actions.toggleMulti(one(t)),
    // Checking a message of search results turns select mode on.
    keyboard: (env) => {
      const s = env.store.getState();
      const sel = s.view.selected;
      if (!sel) return false;
      if (s.view.search && !s.view.selectMode) env.store.setSelectMode(true);
      env.actions.toggleMulti(sel);
      return true;
    },
    on: {},
  },
};

// Each surface's actions in the order it shows them; "-" is a separator.
export const SURFACES: Record<Surface, readonly (MessageActionId | "-")[]> = {
  reader: ["continueDraft", "reply", "replyAll", "forward", "-", "restore", "archive", "delete", "star", "unread", "move"],
  readerSelection: ["unread", "archive", "delete", "move"],
  listToolbar: ["compose"],
  listSelection: ["unread", "star", "restore", "archive", "delete", "move", "clearSelection"],
  phoneTop: ["compose"],
  phoneMessageTop: ["move"],
  phoneMessage: ["continueDraft", "reply", "replyAll", "forward", "restore", "archive", "delete", "star", "unread"],
  phoneSelection: ["unread", "star", "move", "restore", "archive", "delete"],
  tray: ["move", "restore", "archive", "delete"],
};

// An action as a surface shows it.
export interface ActionLook {
  id: MessageActionId;
  label: string;
  icon: string;
  text?: string;
  // Where the surface gives one: the key in it, or a title of its own.
  title?: string;
  danger: boolean;
  pressed?: boolean;
}

// An action as a surface draws it, with what a press does.
export interface DrawnAction extends ActionLook {
  disabled: boolean;
  run: () => void;
}

const textOf = (v: Text | undefined, t: ActionTarget) => (typeof v === "function" ? v(t) : (v ?? ""));

function look(surface: Surface, id: MessageActionId, t: ActionTarget): ActionLook | null {
  const action = MESSAGE_ACTIONS[id];
  const face = action.on[surface];
  if (!face) return null;
  const shown = face.shown ?? action.shown;
  if (shown && !shown(t)) return null;
  const label = textOf(face.label, t);
  const key = face.hint ? action.keys?.[0] : undefined;
  return {
    id,
    label,
    icon: textOf(face.icon, t),
    text: face.text,
    title: key ? `${label} (${key})` : undefined,
    danger: !!face.danger,
    pressed: face.pressed?.(t),
  };
}

// How `surface` shows its actions for `t`, in its order ("-" where it
// separates them).
export function actionLooks(surface: Surface, t: ActionTarget): (ActionLook | "-")[] {
  const out: (ActionLook | "-")[] = [];
  for (const id of SURFACES[surface]) {
    if (id === "-") out.push(id);
    else {
      const l = look(surface, id, t);
      if (l) out.push(l);
    }
  }
  return out;
}

// The actions `surface` draws for `t`, in its order ("-" where it separates).
export function drawActions(surface: Surface, t: ActionTarget, env: ActionEnv): (DrawnAction | "-")[] {
  return actionLooks(surface, t).map((l) => {
    if (l === "-") return l;
    const action = MESSAGE_ACTIONS[l.id];
    const face = action.on[surface]!;
    const run = face.run ?? action.run;
    return {
      ...l,
      title: face.title ? face.title(t, env) : l.title,
      disabled: face.enabled ? !face.enabled(t, env) : false,
      run: () => void run(t, env),
    };
  });
}

// Runs what `id` does on `surface` for `t` (a swipe's tray, for one).
export function runAction(surface: Surface, id: MessageActionId, t: ActionTarget, env: ActionEnv): void {
  const action = MESSAGE_ACTIONS[id];
  void (action.on[surface]?.run ?? action.run)(t, env);
}

// The desktop keys of the actions, each with the action it does.
export function actionKeys(): Record<string, MessageActionId> {
  const out: Record<string, MessageActionId> = {};
  for (const [id, a] of Object.entries(MESSAGE_ACTIONS) as [MessageActionId, MessageAction][]) {
    for (const k of a.keys ?? []) out[k] = id;
  }
  return out;
}

// What the key of `id` does; false when there is nothing to act on.
export function runKey(id: MessageActionId, env: ActionEnv): boolean {
  return MESSAGE_ACTIONS[id].keyboard?.(env) ?? false;
}
