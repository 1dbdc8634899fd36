// The words of the list pane, from the store.
import type { Folder, SyncProgress } from "../../generated/models";
import { countPhrase } from "../../lib/format";
import type { AppState, OpsRecord } from "../../store/state";

// The parent path of a folder below others ("" at the top).
export function folderParentPath(f: Pick<Folder, "name" | "delimiter">): string {
  if (!f.delimiter) return "";
  const parts = f.name.split(f.delimiter);
  return parts.slice(0, -1).join(" / ");
}

export function syncLine(progress: SyncProgress[]): string {
  if (progress.length === 0) return "";
  const p = progress[0];
  let text: string;
  if (p.phase === "headers" || p.phase === "backfill") text = p.total > 0 ? "Syncing " + p.done + "/" + p.total : "Syncing…";
  else if (p.phase === "folders") text = "Listing folders…";
  else if (p.phase === "reconcile") text = "Checking for changes…";
  else text = "Syncing…";
  if (progress.length > 1) text += " (" + progress.length + " folders)";
  return text;
}

// What the pending changes do, as "Deleting 3 messages…".
export function opsAction(ops: OpsRecord): string {
  const n = ops.total;
  const msgs = countPhrase(n, "message");
  switch (ops.action) {
    case "emptyTrash":
      return "Emptying Trash…";
    case "archive":
      return "Archiving " + msgs + "…";
    case "move":
      return "Moving " + msgs + "…";
    case "delete":
    case "expunge":
      return "Deleting " + msgs + "…";
    default:
      return "Applying " + countPhrase(n, "change") + "…";
  }
}

// The progress note's text: the action, then how many are done when there
// is more than one.
export function opsText(ops: OpsRecord): string {
  const text = opsAction(ops);
  return ops.total > 1 ? text + " · " + (ops.total - ops.pending) + " of " + ops.total + " done" : text;
}

export function selectAllText(rows: number, selected: number): string {
  if (selected === 0) return rows === 1 ? "Select the result" : "Select all " + rows + " results";
  return selected + " of " + rows + " selected";
}

// The unified inbox's counts: the inboxes of the enabled accounts.
export function unifiedCounts(s: AppState): { total: number; unseen: number } {
  let total = 0;
  let unseen = 0;
  for (const id of s.accountOrder) {
    if (!s.accounts[id]?.enabled) continue;
    for (const fid of s.foldersByAccount[id] ?? []) {
      const f = s.folders[fid];
      if (f?.role === "inbox") {
        total += f.total;
        unseen += f.unseen;
      }
    }
  }
  return { total, unseen };
}
