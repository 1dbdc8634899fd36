// The folder tree of an account, rebuilt only when something that shapes it
// changes (names, delimiters, roles, positions, the folder set), not when a
// folder's counts do.
import type { Folder } from "../../generated/models";
import type { AppState } from "../../store/state";
import { buildFolderTree, flattenTree, treeRanks, type FlatNode, type TreeNode } from "./tree";

export interface AccountTree {
  folders: Folder[];
  roots: TreeNode[];
  flat: FlatNode[];
  ranks: Map<number, number>;
}

interface Entry {
  ids: number[] | undefined;
  shape: Folder[];
  tree: AccountTree;
}

const cache = new Map<string, Entry>();

function sameShape(a: Folder, b: Folder): boolean {
  return (
    a === b ||
    (a.id === b.id &&
      a.name === b.name &&
      a.delimiter === b.delimiter &&
      a.role === b.role &&
      a.position === b.position &&
      a.selectable === b.selectable &&
      !!a.noInferiors === !!b.noInferiors)
  );
}

export function accountFolders(s: Pick<AppState, "folders" | "foldersByAccount">, accountId: string): Folder[] {
  const out: Folder[] = [];
  for (const id of s.foldersByAccount[accountId] ?? []) {
    const f = s.folders[id];
    if (f) out.push(f);
  }
  return out;
}

export function accountTree(s: Pick<AppState, "folders" | "foldersByAccount">, accountId: string): AccountTree {
  const ids = s.foldersByAccount[accountId];
  const folders = accountFolders(s, accountId);
  const hit = cache.get(accountId);
  if (hit && hit.ids === ids && hit.shape.length === folders.length && folders.every((f, i) => sameShape(f, hit.shape[i]))) {
    if (hit.tree.folders.every((f, i) => f === folders[i])) return hit.tree;
    // Only counts changed: same rows, fresh folder records for readers of `folders`.
    const tree = { ...hit.tree, folders };
    cache.set(accountId, { ids, shape: folders, tree });
    return tree;
  }
  const roots = buildFolderTree(folders);
  const tree: AccountTree = { folders, roots, flat: flattenTree(roots), ranks: treeRanks(roots) };
  cache.set(accountId, { ids, shape: folders, tree });
  return tree;
}
