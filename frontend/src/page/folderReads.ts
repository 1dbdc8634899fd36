// Folder lists are read by the boot and on every mail:folders-changed; reads
// of one account overlap and may answer out of order, and any of them may
// fail. An answer is stored unless a read started after it has already had
// its list stored: an older list never replaces a newer one, and a good
// answer is kept even when a newer read fails (a failure stores nothing).
import { mailApi } from "../api/facades";
import type { Folder } from "../generated/models";

export type FolderRead = { current: true; folders: Folder[] } | { current: false };

// One read's answer, with its place in the order the reads were started.
export interface FolderAnswer {
  accountId: string;
  seq: number;
  folders: Folder[];
}

export class FolderReads {
  private started = new Map<string, number>();
  // Per account, the place of the read whose list is stored.
  private stored = new Map<string, number>();
  constructor(private readonly api: Pick<typeof mailApi, "folders"> = mailApi) {}

  // Asks for the account's folders. Failures reject.
  async fetch(accountId: string): Promise<FolderAnswer> {
    const seq = (this.started.get(accountId) ?? 0) + 1;
    this.started.set(accountId, seq);
    const folders = await this.api.folders(accountId);
    return { accountId, seq, folders };
  }

  // Whether the answer may be stored now; when it may, it counts as stored.
  // Call it right where the list is stored.
  claim(answer: FolderAnswer): boolean {
    if ((this.stored.get(answer.accountId) ?? 0) > answer.seq) return false;
    this.stored.set(answer.accountId, answer.seq);
    return true;
  }

  // A read whose answer the caller stores at once: `current` says it may.
  async read(accountId: string): Promise<FolderRead> {
    const answer = await this.fetch(accountId);
    return this.claim(answer) ? { current: true, folders: answer.folders } : { current: false };
  }
}
