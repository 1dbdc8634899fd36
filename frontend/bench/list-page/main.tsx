// A page with only the message list over a large generated folder, its calls
// answered in the page: the list benchmark measures the list, not the bridge.
import { createRoot } from "react-dom/client";
import { AppContext } from "../../src/page/context";
import { createAppDeps } from "../../src/app/deps";
import { installTransport } from "../../src/bridge/runtime";
import type { BridgeEvent } from "../../src/bridge/client";
import { MessageList } from "../../src/features/list/MessageList";
import { pageAnchors } from "../../src/features/list/pageAnchors";
import type { MessageSummary } from "../../src/generated/models";
import { methodId } from "../../src/lib/fnv";
import { createAppStore } from "../../src/store/appStore";
import { EntityMap } from "../../src/store/entities";
import { listKey, messageKey } from "../../src/store/keys";
import { EMPTY_LIST } from "../../src/store/state";
import "../../src/styles.css";

const params = new URLSearchParams(location.search);
const N = Number(params.get("n") ?? 100_000);
// The folder holds N messages; all but the last MORE pages of 100 are
// loaded when the page opens, the rest come by paging as the list nears its
// end. The loaded pages are in the store as paging leaves them: every key,
// each page's cursor noted, and (once the list lets the far ones go) the
// summaries of the rows near the view.
const MORE = 20;
const A = "bench";
const F = 1;
const T0 = Date.UTC(2024, 0, 1);

function gen(uid: number): MessageSummary {
  const s = uid % 97;
  return {
    key: messageKey(A, F, uid),
    accountId: A,
    folderId: F,
    uid,
    messageId: `<m${uid}@bench>`,
    subject: `Message ${uid} about topic ${uid % 31}`,
    from: { name: `Sender ${s}`, address: `sender${s}@org${s % 13}.example` },
    to: [{ name: "", address: "me@example.com" }],
    date: T0 + uid * 60_000,
    internalDate: T0 + uid * 60_000,
    size: 2000,
    seen: uid % 3 !== 0,
    flagged: uid % 17 === 0,
    answered: uid % 11 === 0,
    forwarded: false,
    draft: false,
    hasAttachments: uid % 7 === 0,
    snippet: `A line of text that message ${uid} starts with, long enough to be cut.`,
    pending: false,
    bodyCached: false,
  };
}

const TOTAL = Math.max(N, MORE * 100 + 100);
const LIST_ID = methodId("MailService", "List");
const calls: { at: number; cursor: string }[] = [];

// Loaded: uids TOTAL..(MORE*100+1), newest first; List pages go on below
// them, so the message at index i of the full list is uid TOTAL - i.
function listPage(cursor: string, limit: number): string {
  let from = cursor === "" ? TOTAL : Number(cursor.slice(1));
  const n = limit < 1 ? 50 : Math.min(200, limit);
  const items: MessageSummary[] = [];
  for (let i = 0; i < n && from > 0; i++, from--) items.push(gen(from));
  const nextCursor = from > 0 ? "c" + from : "";
  return JSON.stringify({ result: { items, nextCursor, serverHasMore: false, total: TOTAL } });
}

installTransport({
  call(_callId: string, id: number, args: unknown[]) {
    if (id === LIST_ID) {
      const { cursor, limit } = args[0] as { cursor: string; limit: number };
      calls.push({ at: performance.now(), cursor });
      // Answered a little later, as a real call would be.
      return new Promise((r) => setTimeout(() => r(listPage(cursor, limit)), 5));
    }
    return Promise.resolve(JSON.stringify({ result: null }));
  },
  cancel() {},
  startEvents(_deliver: (events: BridgeEvent[]) => void) {},
});

const store = createAppStore();
const query = { accountId: A, folderId: F, unreadOnly: false, flaggedOnly: false };

// The loaded pages: their summaries and keys, and the cursor after each page.
function loaded(): { entities: EntityMap; keys: string[] } {
  const draft = EntityMap.EMPTY.edit();
  const keys: string[] = [];
  let i = 0;
  for (let uid = TOTAL; uid > MORE * 100; uid--, i++) {
    const m = gen(uid);
    draft.set(m.key, m);
    keys.push(m.key);
    if (i % 100 === 99) pageAnchors.note(listKey(query), m, "c" + (uid - 1));
  }
  return { entities: draft.done(), keys };
}
// In a function, so that nothing of the page holds the loaded summaries but the store.
function fill() {
  const { entities, keys } = loaded();
  store.setState({
    accounts: { [A]: { id: A, name: "Bench", email: "me@example.com", enabled: true } as never },
    accountOrder: [A],
    entities,
    lists: { [listKey(query)]: { ...EMPTY_LIST, keys, nextCursor: "c" + MORE * 100, total: TOTAL, status: "idle" } },
  });
}
fill();
store.setFolders(A, [
  { id: F, accountId: A, name: "INBOX", delimiter: "/", role: "inbox", selectable: true, total: TOTAL, unseen: 0, cached: TOTAL } as never,
]);
store.setQuery(query);

const deps = createAppDeps(store);
(window as unknown as { __bench: unknown }).__bench = { store, calls, total: TOTAL };
createRoot(document.getElementById("root")!).render(
  <AppContext.Provider value={deps}>
    <MessageList />
  </AppContext.Provider>,
);
