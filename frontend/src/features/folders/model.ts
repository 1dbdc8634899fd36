// What may be done with a folder, and the checks of the create and rename
// dialogs.
import type { AccountStatus, Folder } from "../../generated/models";
import { folderDisplayName, lastSegment, roleDisplayName, siblingPlace, type TreeNode } from "./tree";

export function isGmailSystem(f: Pick<Folder, "name" | "delimiter">): boolean {
  const head = (f.delimiter ? f.name.split(f.delimiter)[0] : f.name).toLowerCase();
  return head === "[gmail]" || head === "[google mail]";
}

export function hasSubfolders(f: Folder, all: Folder[]): boolean {
  if (!f.delimiter) return false;
  const prefix = f.name + f.delimiter;
  return all.some((o) => o.id !== f.id && o.name.startsWith(prefix));
}

export function subfolderCount(f: Folder, all: Folder[]): number {
  if (!f.delimiter) return 0;
  const prefix = f.name + f.delimiter;
  return all.filter((o) => o.id !== f.id && o.name.startsWith(prefix)).length;
}

export function isNotEmpty(f: Folder): boolean {
  return f.total > 0 && f.cached > 0;
}

export function hasCustomOrder(all: Folder[]): boolean {
  return all.some((f) => f.position > 0);
}

export function renameRefusal(f: Folder, all: Folder[]): string | null {
  const name = folderDisplayName(f);
  if (f.role === "inbox" || f.name.toLowerCase() === "inbox") return "“Inbox” can't be renamed.";
  if (f.role) return `“${name}” can't be renamed.`;
  if (isGmailSystem(f)) return `“${name}” is a Gmail system folder and can't be renamed.`;
  if (f.delimiter) {
    const prefix = f.name + f.delimiter;
    const inner = all.find((o) => o.role && o.name.startsWith(prefix));
    if (inner) return `“${name}” contains the ${roleDisplayName(inner.role) ?? inner.role} folder and can't be renamed.`;
  }
  return null;
}

export type DeleteState = "hidden" | "hasSubfolders" | "notEmpty" | "enabled";

export interface MenuModel {
  newSubfolder: boolean;
  rename: boolean;
  delete: DeleteState;
  moveUp: boolean;
  moveDown: boolean;
  resetOrder: boolean;
}

export function menuModel(f: Folder, all: Folder[], roots: TreeNode[]): MenuModel {
  const refusal = renameRefusal(f, all);
  const place = siblingPlace(roots, f.id);
  let del: DeleteState = "enabled";
  if (refusal) del = "hidden";
  else if (hasSubfolders(f, all)) del = "hasSubfolders";
  else if (isNotEmpty(f)) del = "notEmpty";
  return {
    newSubfolder: !!f.delimiter && !f.noInferiors && !isGmailSystem(f),
    rename: !refusal,
    delete: del,
    moveUp: !!place && place.index > 0,
    moveDown: !!place && place.index < place.count - 1,
    resetOrder: hasCustomOrder(all),
  };
}

export type MenuAction = "newSubfolder" | "rename" | "delete" | "moveUp" | "moveDown" | "resetOrder";

export interface MenuItem {
  action: MenuAction;
  label: string;
  disabled: boolean;
  hint?: string;
  danger?: boolean;
}

// The menu's two groups.
export function menuItems(m: MenuModel): MenuItem[][] {
  const first: MenuItem[] = [];
  if (m.newSubfolder) first.push({ action: "newSubfolder", label: "New subfolder…", disabled: false });
  if (m.rename) first.push({ action: "rename", label: "Rename…", disabled: false });
  if (m.delete !== "hidden") {
    const hint =
      m.delete === "hasSubfolders" ? "Delete its subfolders first" : m.delete === "notEmpty" ? "Folder isn't empty" : undefined;
    first.push({ action: "delete", label: "Delete…", disabled: m.delete !== "enabled", hint, danger: true });
  }
  const second: MenuItem[] = [
    { action: "moveUp", label: "Move up", disabled: !m.moveUp },
    { action: "moveDown", label: "Move down", disabled: !m.moveDown },
  ];
  if (m.resetOrder) second.push({ action: "resetOrder", label: "Reset order", disabled: false });
  return [first, second].filter((g) => g.length > 0);
}

export type DialogKind = "create" | "rename";

type StatusLike = Pick<AccountStatus, "state"> & Partial<Pick<AccountStatus, "error">>;

export function accountBlock(kind: DialogKind, status: StatusLike | null | undefined, enabled: boolean): string | null {
  const state = status?.state ?? "";
  if (!enabled || state === "disabled") {
    return kind === "create"
      ? "This account is paused. Turn it back on in Accounts to create folders."
      : "This account is paused. Turn it back on in Accounts to rename folders.";
  }
  switch (state) {
    case "offline":
      return kind === "create"
        ? "This account is offline. New folders are created on the mail server, so try again once it is back online."
        : "This account is offline. Connect to the server to rename folders.";
    case "authFailed":
      return kind === "create"
        ? "This account can't sign in. Fix its login in Accounts, then create the folder."
        : "This account can't sign in. Fix its login in Accounts, then rename the folder.";
    case "error":
      return "This account can't reach its mail server" + (status?.error ? " (" + status.error + ")" : "") + ". Try again once it is back online.";
    default:
      return null;
  }
}

// The delimiter of new top-level folders: the one most used (first seen on a tie), else "/".
export function commonDelimiter(all: Folder[]): string {
  const counts = new Map<string, number>();
  let best = "";
  let bestN = 0;
  for (const f of all) {
    if (!f.delimiter) continue;
    const n = (counts.get(f.delimiter) ?? 0) + 1;
    counts.set(f.delimiter, n);
    if (n > bestN) {
      best = f.delimiter;
      bestN = n;
    }
  }
  return best || "/";
}

export const BLANK = "Enter a name for the folder.";

// The create dialog's problem for a trimmed name, or none. `location` is the
// chosen parent (none for the top level); `vanished` the display name of a
// chosen parent that no longer exists, until another Location is picked.
export function createProblem(
  name: string,
  location: Folder | null,
  all: Folder[],
  vanished: string | null = null,
): string | null {
  // A Location that disappeared is not silently replaced by the top level.
  if (vanished !== null) return `The folder “${vanished}” no longer exists. Choose a Location.`;
  if (!name) return BLANK;
  const delimiter = location?.delimiter || commonDelimiter(all);
  if (name.includes(delimiter)) {
    return `A folder name can't contain “${delimiter}”. Choose a Location to put it inside another folder.`;
  }
  const full = (location ? location.name + delimiter + name : name).toLowerCase();
  if (all.some((f) => f.name.toLowerCase() === full)) {
    return location
      ? `“${folderDisplayName(location)}” already has a folder named “${name}”.`
      : `A folder named “${name}” already exists.`;
  }
  return null;
}

export function parentPath(f: Folder): string {
  if (!f.delimiter) return "";
  const cut = f.name.lastIndexOf(f.delimiter);
  return cut > 0 ? f.name.slice(0, cut) : "";
}

export function parentDisplayName(f: Folder, all: Folder[]): string | null {
  const path = parentPath(f);
  if (!path) return null;
  const parent = all.find((o) => o.name === path);
  return parent ? folderDisplayName(parent) : lastSegment(path, f.delimiter);
}

export function renameProblem(f: Folder, name: string, all: Folder[]): string | null {
  if (!name) return BLANK;
  if (f.delimiter && name.includes(f.delimiter)) return `A folder name can't contain “${f.delimiter}”.`;
  if (name === lastSegment(f.name, f.delimiter)) return `The folder is already called “${name}”.`;
  const path = parentPath(f);
  const full = (path ? path + f.delimiter + name : name).toLowerCase();
  if (all.some((o) => o.id !== f.id && o.name.toLowerCase() === full)) {
    const parent = parentDisplayName(f, all);
    return parent ? `“${parent}” already has a folder named “${name}”.` : `A folder named “${name}” already exists.`;
  }
  return null;
}

export interface RenameBlock {
  text: string;
  icon: "warning" | "wifiOff";
}

export function renameBlock(
  accountExists: boolean,
  f: Folder | null,
  all: Folder[],
  status: StatusLike | null | undefined,
  enabled: boolean,
): RenameBlock | null {
  if (!accountExists) return { text: "This account no longer exists.", icon: "warning" };
  if (!f) return { text: "This folder no longer exists.", icon: "warning" };
  const refusal = renameRefusal(f, all);
  if (refusal) return { text: refusal, icon: "warning" };
  const block = accountBlock("rename", status, enabled);
  return block ? { text: block, icon: "wifiOff" } : null;
}

export function renameHint(f: Folder, all: Folder[]): { inside: string; subfolders: string | null } {
  const parent = parentDisplayName(f, all);
  const n = subfolderCount(f, all);
  return {
    inside: parent ? "Inside: " + parent : "Top level",
    subfolders: n === 0 ? null : n === 1 ? "Its subfolder moves with it." : "Its " + n + " subfolders move with it.",
  };
}
