// Folder lists are read by the boot and on every mail:folders-changed; reads
// of one account may answer out of order. Only the newest-started read of an
// account may store its answer, so an older list never stays behind.
import { mailApi } from "../api/facades";
import type { Folder } from "../generated/models";

export type FolderRead = { current: true; folders: Folder[] } | { current: false };

export class FolderReads {
  private seq = new Map<string, number>();
  constructor(private readonly api: Pick<typeof mailApi, "folders"> = mailApi) {}

  // Reads the account's folders; the answer is `current` only when no later
  // read of the same account was started meanwhile. Failures reject.
  async read(accountId: string): Promise<FolderRead> {
    const n = (this.seq.get(accountId) ?? 0) + 1;
    this.seq.set(accountId, n);
    const folders = await this.api.folders(accountId);
    if (this.seq.get(accountId) !== n) return { current: false };
    return { current: true, folders };
  }

  // Whether a read started later than the given one exists.
  superseded(accountId: string, n: number): boolean {
    return (this.seq.get(accountId) ?? 0) !== n;
  }
}
