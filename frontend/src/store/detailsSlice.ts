// The details slice: the opened messages (at most MAX_DETAILS, the least
// recently stored dropped first); its operations and selectors.
import type { MessageDetail, MessageSummary } from "../generated/models";
import type { Partial1, Store } from "./createStore";
import { summaryKey, type MessageKey } from "./keys";
import { MAX_DETAILS, type AppState } from "./state";

const MARK_FIELDS = ["seen", "flagged", "answered", "forwarded"] as const;

function sameMarks(a: MessageSummary, b: MessageSummary): boolean {
  return MARK_FIELDS.every((f) => a[f] === b[f]);
}

export interface DetailOps {
  setDetail(detail: MessageDetail, requested?: MessageSummary | null): void;
}

export function detailOps({ setState }: Store<AppState>): DetailOps {
  return {
    // Stores an opened message. `requested` is the summary as it was when the
    // detail was asked for: when the summary's marks changed since, those
    // newer marks win over the detail's, in the summary and in the stored
    // detail alike; the body state and snippet are always taken.
    setDetail(detail, requested) {
      setState((s) => {
        const key = summaryKey(detail);
        const current = s.entities.get(key);
        const changedMeanwhile = !!(current && requested && !sameMarks(current, requested));
        let stored = detail;
        if (changedMeanwhile && current) {
          stored = {
            ...detail,
            seen: current.seen,
            flagged: current.flagged,
            answered: current.answered,
            forwarded: current.forwarded,
            draft: current.draft,
            pending: current.pending,
          };
        }
        const details = { ...s.details, [key]: stored };
        const order = s.detailOrder.filter((k) => k !== key);
        order.push(key);
        while (order.length > MAX_DETAILS) {
          const drop = order.shift()!;
          delete details[drop];
        }
        const out: Partial1<AppState> = { details, detailOrder: order };
        if (
          current &&
          (current.seen !== stored.seen ||
            current.flagged !== stored.flagged ||
            current.bodyCached !== stored.bodyCached ||
            current.snippet !== stored.snippet)
        ) {
          out.entities = s.entities.with(key, {
            ...current,
            seen: stored.seen,
            flagged: stored.flagged,
            answered: stored.answered,
            forwarded: stored.forwarded,
            bodyCached: stored.bodyCached,
            snippet: stored.snippet,
          });
        }
        return out;
      });
    },
  };
}

// The stored detail of a message, if any.
export function detailOf(s: Pick<AppState, "details">, key: MessageKey | null | undefined): MessageDetail | undefined {
  return key ? s.details[key] : undefined;
}
