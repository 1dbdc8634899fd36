// Refused server operations, grouped by account, kind and message for one alert.
import { createStore, type Readable } from "../../store/createStore";

export interface RefusedGroup {
  accountId: string;
  kind: string;
  message: string;
  count: number;
}

export interface RefusedState {
  groups: RefusedGroup[];
}

export interface RefusedActionStore extends Readable<RefusedState> {
  groups(): RefusedGroup[];
  report(r: { accountId: string; kind: string; message: string }): void;
  dismiss(): void;
}

export function createRefusedActionStore(): RefusedActionStore {
  const store = createStore<RefusedState>({ groups: [] });
  return {
    getState: store.getState,
    subscribe: store.subscribe,
    groups: () => store.getState().groups,
    report(r) {
      store.setState(({ groups }) => {
        const i = groups.findIndex((g) => g.accountId === r.accountId && g.kind === r.kind && g.message === r.message);
        return { groups: i >= 0 ? groups.map((g, j) => (j === i ? { ...g, count: g.count + 1 } : g)) : [...groups, { ...r, count: 1 }] };
      });
    },
    dismiss() {
      if (store.getState().groups.length > 0) store.setState({ groups: [] });
    },
  };
}

// What the alert says about a group, from the server's own words.
export interface RefusedText {
  title: string;
  advice: string;
}

function doneWord(kind: string): string {
  if (kind === "archive") return "archived";
  if (kind === "delete" || kind === "emptyTrash") return "deleted";
  return "moved";
}

export function refusedText(serverMessage: string, kind: string): RefusedText {
  const m = serverMessage.toLowerCase();
  const done = doneWord(kind);
  if (m.includes("only drafts can exist in the drafts folder")) {
    return {
      title: "Messages can't be moved to Drafts",
      advice: "Gmail keeps only drafts (messages you are still writing) in the Drafts folder. Move these messages to another folder instead.",
    };
  }
  if (m.includes("system error")) {
    return {
      title: "Gmail refused, the messages were not " + done,
      advice:
        "Gmail gave no reason. It is usually a short Gmail problem, or a message Gmail will not move out of a special folder. Try again later, or do it in Gmail on the web.",
    };
  }
  if (m.includes("quota") || m.includes("mailbox is full") || /over ?quota/.test(m)) {
    return {
      title: "The mailbox is full, the messages were not " + done,
      advice: "The mail server has no room left for this account. Empty Trash or delete large messages, then try again.",
    };
  }
  if (m.includes("no longer exists") || m.includes("does not exist") || /no such (mailbox|folder)/.test(m) || /no .* folder/.test(m)) {
    return {
      title: "The folder is gone, the messages were not " + done,
      advice:
        "The destination folder was deleted or renamed, maybe on another device. Pick another folder, or choose one in the account settings.",
    };
  }
  return {
    title: "The mail server refused, the messages were not " + done,
    advice: "Doing the same again will most likely fail the same way. Try another folder, or do it in the provider's web mail.",
  };
}

// The server's reason without the IMAP layer's wrapping.
export function serverReason(message: string): string {
  return message
    .replace(/^\s*the imap server rejected the command:\s*/i, "")
    .replace(/\s*\(Failure\)\s*$/, "")
    .trim();
}

export function wentBackLine(count: number, accountName?: string): string {
  const n = count === 1 ? "1 message went back to its folder" : count + " messages went back to their folders";
  return n + (accountName ? " in " + accountName : "") + ".";
}

export function refusedTitle(groups: RefusedGroup[]): string {
  if (groups.length === 1) return refusedText(groups[0].message, groups[0].kind).title;
  return "Some messages could not be moved";
}

declare module "../../page/context" {
  interface AppDeps {
    refused: RefusedActionStore;
  }
}
