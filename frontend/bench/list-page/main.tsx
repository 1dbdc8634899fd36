// A page with only the message list over a large generated folder, its calls
// answered in the page: the list benchmark measures the list, not the bridge.
import { createRoot } from "react-dom/client";
import { AppContext, createAppDeps } from "../../src/app/context";
import { installTransport } from "../../src/bridge/runtime";
import type { BridgeEvent } from "../../src/bridge/client";
import { MessageList } from "../../src/features/list/MessageList";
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
// loaded when the page opens, the rest come by paging as the list nears its end.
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
function listPage(cursor: string): string {
  let from = cursor === "" ? TOTAL : Number(cursor.slice(1));
  const items: MessageSummary[] = [];
  for (let i = 0; i < 100 && from > 0; i++, from--) items.push(gen(from));
  const nextCursor = from > 0 ? "c" + from : "";
  return JSON.stringify({ result: { items, nextCursor, serverHasMore: false, total: TOTAL } });
}

installTransport({
  call(_callId: string, id: number, args: unknown[]) {
    if (id === LIST_ID) {
      const cursor = (args[0] as { cursor: string }).cursor;
      calls.push({ at: performance.now(), cursor });
      // Answered a little later, as a real call would be.
      return new Promise((r) => setTimeout(() => r(listPage(cursor)), 5));
    }
    return Promise.resolve(JSON.stringify({ result: null }));
  },
  cancel() {},
  startEvents(_deliver: (events: BridgeEvent[]) => void) {},
});

const store = createAppStore();
const all: MessageSummary[] = [];
const keys: string[] = [];
for (let uid = TOTAL; uid > MORE * 100; uid--) {
  const m = gen(uid);
  all.push(m);
  keys.push(m.key);
}
const query = { accountId: A, folderId: F, unreadOnly: false, flaggedOnly: false };
store.setState({
  accounts: { [A]: { id: A, name: "Bench", email: "me@example.com", enabled: true } as never },
  accountOrder: [A],
  entities: EntityMap.of(all),
  lists: { [listKey(query)]: { ...EMPTY_LIST, keys, nextCursor: "c" + MORE * 100, total: TOTAL, status: "idle" } },
});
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
