// Which message summaries the store holds. A list keeps every key of what it
// has listed, but the summaries only of the rows near the view: once the
// store holds more than HOLD_LIMIT summaries, every summary outside the rows
// the list view keeps is let go (EntityMap.release keeps its key's place in
// message order and seen mark, so the lists still order and count around
// it), and the view asks for them again by position when they come near.
// Never let go: the selected message, the multi-selection, the search
// results shown and the messages opened (their details are held).
import type { EntityMap } from "./entities";
import type { MessageKey } from "./keys";
import { membersOf } from "./membership";
import type { AppState } from "./state";

// Summaries held before the far ones are let go.
export const HOLD_LIMIT = 2000;

// Whether a key's summary stays whatever the view: the selection, the
// multi-selection, the search results and the opened messages (the sets of
// the first are remembered per array, so a large multi-selection costs its
// set once).
export function pinnedTest(s: Pick<AppState, "view" | "details">): (k: MessageKey) => boolean {
  const { selected, multi, search } = s.view;
  const chosen = membersOf(multi);
  const found = search ? membersOf(search.keys) : null;
  return (k) => k === selected || chosen.has(k) || (found?.has(k) ?? false) || k in s.details;
}

// Whether letting go could bring the summaries held under HOLD_LIMIT: not
// while the pinned ones alone are about that many.
export function worthLettingGo(s: Pick<AppState, "entities" | "view">): boolean {
  const pinned = s.view.multi.length + (s.view.search?.keys.length ?? 0);
  return s.entities.size > HOLD_LIMIT && s.entities.size - pinned > HOLD_LIMIT / 2;
}

// The entities with every held summary let go but those of `keep` and the
// pinned keys; a summary of a key that no list holds is dropped altogether.
// The very same map when nothing is let go.
export function letGoFar(s: Pick<AppState, "entities" | "lists" | "view" | "details">, keep: ReadonlySet<MessageKey>): EntityMap {
  const pinned = pinnedTest(s);
  const lists = Object.values(s.lists).map((l) => membersOf(l.keys));
  const draft = s.entities.edit();
  for (const k of s.entities.keys()) {
    if (keep.has(k) || pinned(k)) continue;
    if (lists.some((m) => m.has(k))) draft.release(k);
    else draft.delete(k);
  }
  return draft.done();
}
