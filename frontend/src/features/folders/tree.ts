// The shared folder model: folder names and icons, and the folder tree with
// its sibling order.
import type { Folder } from "../../generated/models";

const ROLE_NAMES: Record<string, string> = {
  inbox: "Inbox",
  drafts: "Drafts",
  sent: "Sent",
  archive: "Archive",
  all: "All Mail",
  junk: "Junk",
  trash: "Trash",
};

export const ROLE_ORDER = ["inbox", "drafts", "sent", "archive", "all", "junk", "trash"];

const ROLE_ICONS: Record<string, string> = {
  inbox: "inbox",
  drafts: "draft",
  sent: "send",
  archive: "archive",
  all: "archive",
  junk: "junk",
  trash: "trash",
};

export function roleDisplayName(role: string): string | undefined {
  return ROLE_NAMES[role];
}

export function lastSegment(name: string, delimiter: string): string {
  if (!delimiter) return name;
  const i = name.lastIndexOf(delimiter);
  return i < 0 ? name : name.slice(i + delimiter.length);
}

export function folderDisplayName(f: Pick<Folder, "role" | "name" | "delimiter">): string {
  return ROLE_NAMES[f.role] ?? lastSegment(f.name, f.delimiter);
}

export function roleIcon(role: string): string {
  return ROLE_ICONS[role] ?? "folder";
}

function roleRank(role: string | undefined): number {
  const i = role ? ROLE_ORDER.indexOf(role) : -1;
  return i < 0 ? ROLE_ORDER.length : i;
}

export interface TreeNode {
  folder: Folder | null;
  label: string;
  fullName: string;
  depth: number;
  children: TreeNode[];
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

function compareNodes(a: TreeNode, b: TreeNode): number {
  const pa = a.folder && a.folder.position > 0 ? a.folder.position : 0;
  const pb = b.folder && b.folder.position > 0 ? b.folder.position : 0;
  if (pa !== pb) {
    if (pa === 0) return 1;
    if (pb === 0) return -1;
    return pa - pb;
  }
  const ra = roleRank(a.folder?.role);
  const rb = roleRank(b.folder?.role);
  if (ra !== rb) return ra - rb;
  return collator.compare(a.label, b.label);
}

function depthOf(name: string, delimiter: string): number {
  if (!delimiter) return 0;
  return name.split(delimiter).length - 1;
}

// The account's folders as a tree: a node per full name, parents that the
// server did not list made without folder.
export function buildFolderTree(folders: Folder[]): TreeNode[] {
  const sorted = [...folders].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id));
  const byName = new Map<string, TreeNode>();
  const roots: TreeNode[] = [];
  const nodeFor = (fullName: string, delimiter: string): TreeNode => {
    const found = byName.get(fullName);
    if (found) return found;
    const node: TreeNode = {
      folder: null,
      label: lastSegment(fullName, delimiter),
      fullName,
      depth: depthOf(fullName, delimiter),
      children: [],
    };
    byName.set(fullName, node);
    const cut = delimiter ? fullName.lastIndexOf(delimiter) : -1;
    // A name that starts or ends with its delimiter has no real parent.
    if (cut > 0) nodeFor(fullName.slice(0, cut), delimiter).children.push(node);
    else roots.push(node);
    return node;
  };
  for (const f of sorted) {
    const node = nodeFor(f.name, f.delimiter);
    if (!node.folder) node.folder = f;
  }
  const order = (list: TreeNode[]) => {
    list.sort(compareNodes);
    for (const n of list) order(n.children);
  };
  order(roots);
  return roots;
}

export interface FlatNode extends TreeNode {
  parent: TreeNode | null;
}

// Depth first, every node expanded. Iterative, so a deep tree cannot overflow the stack.
export function flattenTree(roots: TreeNode[]): FlatNode[] {
  const out: FlatNode[] = [];
  const stack: { node: TreeNode; parent: TreeNode | null }[] = [];
  for (let i = roots.length - 1; i >= 0; i--) stack.push({ node: roots[i], parent: null });
  while (stack.length) {
    const { node, parent } = stack.pop()!;
    out.push({ ...node, parent });
    for (let i = node.children.length - 1; i >= 0; i--) stack.push({ node: node.children[i], parent: node });
  }
  return out;
}

export interface SiblingPlace {
  index: number;
  count: number;
  siblings: Folder[];
}

// A folder's place among those of its siblings that have a folder.
export function siblingPlace(roots: TreeNode[], folderId: number): SiblingPlace | null {
  const stack: TreeNode[][] = [roots];
  while (stack.length) {
    const level = stack.pop()!;
    const withFolder = level.filter((n) => n.folder).map((n) => n.folder!);
    const index = withFolder.findIndex((f) => f.id === folderId);
    if (index >= 0) return { index, count: withFolder.length, siblings: withFolder };
    for (const n of level) if (n.children.length) stack.push(n.children);
  }
  return null;
}

// Folder id to its row's index in the flattened tree.
export function treeRanks(roots: TreeNode[]): Map<number, number> {
  const ranks = new Map<number, number>();
  flattenTree(roots).forEach((n, i) => {
    if (n.folder) ranks.set(n.folder.id, i);
  });
  return ranks;
}
