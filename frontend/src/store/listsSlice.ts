// The lists slice: every message summary the interface holds (by key) and
// the lists of keys shown per query; its operations and selectors.
import type { MessageSummary } from "../generated/models";
import type { Store } from "./createStore";
import { summaryKey, type ListKey, type MessageKey } from "./keys";
import { dropKeys, handOver, membersOf } from "./membership";
import { mergeKeys, sortKeys } from "./order";
import { EMPTY_LIST, type AppState, type ListRecord } from "./state";

export interface ListOps {
  upsertList(key: ListKey, patch: Partial<ListRecord>): void;
  appendPage(key: ListKey, items: MessageSummary[], patch: Partial<ListRecord>): void;
  patchEntities(items: MessageSummary[]): void;
  removeKeys(keys: MessageKey[]): void;
}

export function listOps({ setState }: Store<AppState>): ListOps {
  return {
    upsertList(key, patch) {
      setState((s) => ({ lists: { ...s.lists, [key]: { ...(s.lists[key] ?? EMPTY_LIST), ...patch } } }));
    },
    appendPage(key, items, patch) {
      setState((s) => {
        const draft = s.entities.edit();
        let moved = false;
        for (const m of items) {
          const k = summaryKey(m);
          const old = draft.get(k);
          if (old && (old.internalDate !== m.internalDate || old.folderId !== m.folderId || old.uid !== m.uid)) moved = true;
          else if (!old && (draft.sortDate(k) ?? m.internalDate) !== m.internalDate) moved = true;
          draft.set(k, m);
        }
        const entities = draft.done();
        const list = s.lists[key] ?? EMPTY_LIST;
        const members = membersOf(list.keys);
        const add = new Map<MessageKey, MessageSummary>();
        for (const m of items) {
          const k = summaryKey(m);
          if (!members.has(k)) add.set(k, m);
        }
        let keys: MessageKey[];
        if (moved) {
          // A held message changed its place: order the whole list again.
          keys = sortKeys([...list.keys, ...add.keys()], entities);
        } else {
          keys = mergeKeys(list.keys, [...add.entries()], entities);
          handOver(list.keys, keys, add.keys(), []);
        }
        return { entities, lists: { ...s.lists, [key]: { ...list, ...patch, keys } } };
      });
    },
    patchEntities(items) {
      if (items.length === 0) return;
      setState((s) => {
        const draft = s.entities.edit();
        for (const m of items) draft.set(summaryKey(m), m);
        return { entities: draft.done() };
      });
    },
    // Forgets the messages everywhere: summaries, details, lists, the
    // selection and the search shown.
    removeKeys(keys) {
      if (keys.length === 0) return;
      const gone = new Set(keys);
      setState((s) => {
        const entities = s.entities.without(keys);
        const details = { ...s.details };
        for (const k of keys) delete details[k];
        const lists: Record<ListKey, ListRecord> = {};
        for (const [lk, l] of Object.entries(s.lists)) {
          const members = membersOf(l.keys);
          const here = keys.filter((k) => members.has(k));
          if (here.length === 0) {
            lists[lk] = l;
            continue;
          }
          const next = dropKeys(l.keys, gone, here.length);
          handOver(l.keys, next, [], here);
          lists[lk] = { ...l, keys: next };
        }
        const v = s.view;
        const view = {
          ...v,
          multi: v.multi.filter((k) => !gone.has(k)),
          selected: v.selected !== null && gone.has(v.selected) ? null : v.selected,
          search: v.search ? { ...v.search, keys: v.search.keys.filter((k) => !gone.has(k)) } : null,
        };
        return { entities, details, detailOrder: s.detailOrder.filter((k) => !gone.has(k)), lists, view };
      });
    },
  };
}

// The stored summary of a message, if any.
export function entityOf(s: Pick<AppState, "entities">, key: MessageKey | null | undefined): MessageSummary | undefined {
  return key ? s.entities.get(key) : undefined;
}

// The stored summaries of the keys, in their order, skipping keys without one.
export function summariesOf(s: Pick<AppState, "entities">, keys: readonly MessageKey[]): MessageSummary[] {
  const out: MessageSummary[] = [];
  for (const k of keys) {
    const m = s.entities.get(k);
    if (m) out.push(m);
  }
  return out;
}
