// Records for unit tests.
import type { Account, AccountStatus, Folder, MessageDetail, MessageSummary } from "../generated/models";
import { messageKey } from "../store/keys";

export function summary(accountId: string, folderId: number, uid: number, over: Partial<MessageSummary> = {}): MessageSummary {
  return {
    key: messageKey(accountId, folderId, uid),
    accountId,
    folderId,
    uid,
    messageId: `<m${uid}@test>`,
    subject: "Subject " + uid,
    from: { name: "Sender", address: "sender@example.com" },
    to: [{ name: "", address: "me@example.com" }],
    date: uid * 1000,
    internalDate: uid * 1000,
    size: 100,
    seen: false,
    flagged: false,
    answered: false,
    forwarded: false,
    draft: false,
    hasAttachments: false,
    snippet: "",
    pending: false,
    bodyCached: false,
    ...over,
  };
}

// A shown message: the summary's fields and a plain-text body.
export function messageDetail(m: MessageSummary, over: Partial<MessageDetail> = {}): MessageDetail {
  return {
    ...m,
    cc: [],
    bcc: [],
    replyTo: [],
    inReplyTo: "",
    references: [],
    text: "body",
    html: "",
    hasBlockedRemote: false,
    remoteAllowed: false,
    attachments: [],
    warnings: [],
    ...over,
  };
}

export function folder(accountId: string, id: number, role = "", over: Partial<Folder> = {}): Folder {
  return {
    id,
    accountId,
    name: role ? role[0].toUpperCase() + role.slice(1) : "F" + id,
    delimiter: "/",
    role,
    selectable: true,
    total: 0,
    unseen: 0,
    cached: 0,
    uidValidity: 1,
    floorUid: 1,
    complete: true,
    lastSyncAt: 0,
    syncing: false,
    position: 0,
    ...over,
  };
}

export function status(accountId: string, state: string, over: Partial<AccountStatus> = {}): AccountStatus {
  return {
    accountId,
    state,
    lastSyncAt: 0,
    nextRetryAt: 0,
    pendingOps: 0,
    idleActive: false,
    capabilities: [],
    unreadInbox: 0,
    ...over,
  };
}

export function account(id: string, over: Partial<Account> = {}): Account {
  const server = { host: "127.0.0.1", port: 143, security: "none", username: id };
  return {
    id,
    name: "Name " + id,
    email: id + "@example.com",
    displayName: "Display " + id,
    aliases: [],
    color: "",
    preset: "custom",
    imap: server,
    smtp: server,
    auth: "password",
    secretBackend: "file",
    roles: { sent: "", drafts: "", trash: "", junk: "", archive: "" },
    skipSentAppend: false,
    initialWindow: 0,
    pollIntervalSec: 0,
    enabled: true,
    position: 0,
    createdAt: 0,
    status: status(id, "online"),
    ...over,
  };
}

// A transport answering calls by method id from a table of handlers.
import type { BridgeEvent, Transport } from "../bridge/client";

export type Answer = (args: unknown[]) => unknown | Promise<unknown>;

export class FakeTransport implements Transport {
  calls: { callId: string; id: number; args: unknown[] }[] = [];
  cancels: string[] = [];
  deliver: ((events: BridgeEvent[]) => void) | null = null;
  constructor(public answers: Map<number, Answer> = new Map()) {}
  async call(callId: string, id: number, args: unknown[]): Promise<string> {
    this.calls.push({ callId, id, args });
    const a = this.answers.get(id);
    if (!a) return JSON.stringify({ error: { code: "internal", message: "no answer", retryable: false }, message: "no answer" });
    try {
      return JSON.stringify({ result: await a(args) });
    } catch (e) {
      const err = e as { code?: string; message?: string; retryable?: boolean };
      return JSON.stringify({ error: err.code ? err : null, message: err.message ?? "failed" });
    }
  }
  cancel(callId: string): void {
    this.cancels.push(callId);
  }
  startEvents(deliver: (events: BridgeEvent[]) => void): void {
    this.deliver = deliver;
  }
  emit(name: string, data: unknown): void {
    this.deliver?.([{ name, data }]);
  }
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const tick = () => new Promise((r) => setTimeout(r, 0));
