// The folders slice: every account's folders, by id and by account; its
// operations and selectors.
import type { Folder } from "../generated/models";
import type { Store } from "./createStore";
import type { AppState } from "./state";

export interface FolderOps {
  setFolders(accountId: string, folders: Folder[]): void;
}

export function folderOps({ setState }: Store<AppState>): FolderOps {
  return {
    setFolders(accountId, list) {
      setState((s) => {
        const folders = { ...s.folders };
        for (const id of s.foldersByAccount[accountId] ?? []) delete folders[id];
        for (const f of list) folders[f.id] = f;
        return {
          folders,
          foldersByAccount: { ...s.foldersByAccount, [accountId]: list.map((f) => f.id) },
        };
      });
    },
  };
}

// The stored folder, if any.
export function folderOf(s: Pick<AppState, "folders">, id: number | null | undefined): Folder | undefined {
  return id == null ? undefined : s.folders[id];
}

export function accountInbox(s: Pick<AppState, "folders" | "foldersByAccount">, accountId: string): Folder | null {
  for (const id of s.foldersByAccount[accountId] ?? []) {
    const f = s.folders[id];
    if (f?.role === "inbox") return f;
  }
  return null;
}

export function unreadByAccount(s: AppState): Record<string, number> {
  const out: Record<string, number> = {};
  for (const id of s.accountOrder) {
    let n = 0;
    for (const fid of s.foldersByAccount[id] ?? []) {
      const f = s.folders[fid];
      if (f?.role === "inbox") n += f.unseen;
    }
    out[id] = n;
  }
  return out;
}
