// The first rows of a list on screen, for the start-up benchmarks.
import { shownRows } from "../features/list/listModel";
import type { Store } from "../store/createStore";
import type { AppState } from "../store/state";
import { BOOT_MARKS, afterNextPaint, mark } from "./marks";

// Marks the end of the first frame that shows message rows of the current
// list: once the store holds rows to show, after each of the next few frames
// the document is looked at; a layout that shows no list (the phone's
// mailboxes screen) is looked at again on the store's next change.
export function watchRowsPainted(
  store: Pick<Store<AppState>, "getState" | "subscribe">,
  painted: () => boolean = () => !!document.querySelector(".msg-row"),
): () => void {
  let done = false;
  let cancel: (() => void) | null = null;
  const look = (frames: number) => {
    cancel = afterNextPaint(() => {
      cancel = null;
      if (done) return;
      if (painted()) {
        done = true;
        off();
        mark(BOOT_MARKS.rowsPainted);
      } else if (frames > 1) look(frames - 1);
    });
  };
  const check = () => {
    if (done || cancel || shownRows(store.getState()).length === 0) return;
    look(10);
  };
  const off = store.subscribe(check);
  check();
  return () => {
    done = true;
    off();
    cancel?.();
  };
}
