// The phone's top-bar texts, read from the store.
import type { Account } from "../../generated/models";
import { countLine, countPhrase } from "../../lib/format";
import { isUnifiedQuery, listKey } from "../../store/keys";
import type { AppState } from "../../store/state";
import { isSending, type Sheet } from "../compose/composer";
import { unifiedCounts } from "../list/texts";
import { folderDisplayName } from "../folders/tree";

export function selectedTitle(n: number): string {
  return countPhrase(n, "message") + " selected";
}

// The list screen's title without the selection states: the folder's name
// and its count text.
export function listTitle(s: AppState): string {
  const v = s.view;
  if (v.search) return v.search.request.allFolders ? "Search results · all folders" : "Search";
  const list = s.lists[listKey(v.query)];
  const held = list?.keys.length ?? 0;
  if (isUnifiedQuery(v.query)) {
    const u = unifiedCounts(s);
    return "All Inboxes · " + countLine(Math.max(u.total, held), u.unseen, "inbox");
  }
  const f = s.folders[v.query.folderId];
  if (!f) return "Messages";
  return folderDisplayName(f) + " · " + countLine(Math.max(f.total, held), f.unseen, f.role);
}

export function accountLabel(a: Pick<Account, "name" | "email"> | undefined): string {
  if (!a) return "Orvesta";
  return a.name || a.email || "Orvesta";
}

// The shell ignores the user while the accounts dialog or an open compose
// sheet (not minimised, not sending) covers it.
export function covered(s: Pick<AppState, "dialogs" | "compose">): boolean {
  if (s.dialogs.accounts) return true;
  const active = s.compose.active ? (s.compose.sheets[s.compose.active] as Sheet | undefined) : undefined;
  return !!active && !active.minimized && !isSending(active);
}
