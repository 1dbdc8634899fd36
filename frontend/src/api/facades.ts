// The three facades every feature calls the backend through: they turn
// missing lists into empty ones, fail when a required result is missing, and
// turn every failure into a UiError.
import { AccountService, ComposeService, MailService } from "../generated/bindings";
import type * as M from "../generated/models";
import type { CancellablePromise } from "../bridge/runtime";
import { FIRST_LIST_MARKS, mark } from "../lib/marks";
import { normalizeError, type UiError } from "./errors";

export type { UiError } from "./errors";
// A call in flight, which its caller may cancel.
export type { CancellablePromise } from "../bridge/runtime";

function nothing(method: string): UiError {
  return { code: "internal", message: method + " returned nothing", retryable: false };
}

// Awaits a binding's promise, rethrowing failures as UiError; keeps `cancel`.
function wrap<T, R>(p: CancellablePromise<T | null>, then: (v: T | null) => R): CancellablePromise<R> {
  const out = p.then(then, (err: unknown) => {
    throw normalizeError(err);
  }) as CancellablePromise<R>;
  out.cancel = () => p.cancel();
  return out;
}

function required<T>(method: string, p: CancellablePromise<T | null>): CancellablePromise<T>;
function required<T, R>(method: string, p: CancellablePromise<T | null>, fill: (v: T) => R): CancellablePromise<R>;
function required<T, R>(method: string, p: CancellablePromise<T | null>, fill?: (v: T) => R) {
  return wrap(p, (v) => {
    if (v === null || v === undefined) throw nothing(method);
    return fill ? fill(v) : v;
  });
}

function list<T>(p: CancellablePromise<T[] | null>): CancellablePromise<T[]> {
  return wrap(p, (v) => (Array.isArray(v) ? v : []));
}

function none(p: CancellablePromise<unknown>): CancellablePromise<void> {
  return wrap(p, () => undefined);
}

function or<T>(p: CancellablePromise<T | null>, fallback: T): CancellablePromise<T> {
  return wrap(p, (v) => (v === null || v === undefined ? fallback : v));
}

const arr = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export const accountsApi = {
  list: () => list(AccountService.List()),
  get: (accountId: string) => required("Get", AccountService.Get(accountId)),
  presets: () => list(AccountService.Presets()),
  siteConfig: () => or<M.SiteConfig | null>(AccountService.SiteConfig(), null),
  platform: () => or<M.PlatformInfo | null>(AccountService.Platform(), null),
  statuses: () => list(AccountService.Statuses()),
  save: (input: M.AccountInput) => required("Save", AccountService.Save(input)),
  deviceAuthAvailable: () =>
    or<M.DeviceAuthInfo>(AccountService.DeviceAuthAvailable(), { available: false, kind: "none", reason: "" }),
  authorizeDelete: (accountId: string, password: string) =>
    required("AuthorizeDelete", AccountService.AuthorizeDelete(accountId, password)),
  delete: (accountId: string, token: string) => none(AccountService.Delete(accountId, token)),
  setEnabled: (accountId: string, enabled: boolean) => none(AccountService.SetEnabled(accountId, enabled)),
  reorder: (accountIds: string[]) => none(AccountService.Reorder(accountIds)),
  reconnect: (accountId: string) => none(AccountService.Reconnect(accountId)),
  openURL: (link: string) => none(AccountService.OpenURL(link)),
  moveSecretsToKeyring: (accountId: string) => or<string>(AccountService.MoveSecretsToKeyring(accountId), ""),
  testConnection: (input: M.AccountInput) =>
    required("TestConnection", AccountService.TestConnection(input), (r: M.TestResult) => ({
      ...r,
      steps: arr(r.steps),
      capabilities: arr(r.capabilities),
      folders: arr(r.folders),
      smtpAuth: arr(r.smtpAuth),
    })),
};

// What the page keeps in the program's memory to have it back when it loads
// again after its web process ended (texts by key; an empty text drops one).
export const keepApi = {
  keep: (key: string, text: string) => none(AccountService.KeepForRestart(key, text)),
  kept: (key: string) => or<string>(AccountService.KeptForRestart(key), ""),
};

export const mailApi = {
  folders: (accountId: string) => list(MailService.Folders(accountId)),
  refreshFolders: (accountId: string) => none(MailService.RefreshFolders(accountId)),
  createFolder: (accountId: string, parentId: number, name: string) =>
    required("CreateFolder", MailService.CreateFolder(accountId, parentId, name)),
  renameFolder: (accountId: string, folderId: number, name: string) =>
    required("RenameFolder", MailService.RenameFolder(accountId, folderId, name)),
  deleteFolder: (accountId: string, folderId: number) => none(MailService.DeleteFolder(accountId, folderId)),
  reorderFolders: (accountId: string, folderIds: number[]) =>
    none(MailService.ReorderFolders(accountId, folderIds)),
  resetFolderOrder: (accountId: string) => none(MailService.ResetFolderOrder(accountId)),
  list: (req: M.ListRequest) => {
    mark(FIRST_LIST_MARKS.asked);
    return required("List", MailService.List(req), (p: M.ListPage) => {
      mark(FIRST_LIST_MARKS.answered);
      return { ...p, items: arr(p.items) };
    });
  },
  sync: (accountId: string, folderId: number) => none(MailService.Sync(accountId, folderId)),
  setViewedFolder: (accountId: string, folderId: number) => none(MailService.SetViewedFolder(accountId, folderId)),
  loadOlder: (accountId: string, folderId: number, count: number) =>
    or<number>(MailService.LoadOlder(accountId, folderId, count), 0),
  open: (ref: M.MessageRef, allowRemote: boolean) =>
    required("Open", MailService.Open(ref, allowRemote), (d: M.MessageDetail) => ({
      ...d,
      to: arr(d.to),
      cc: arr(d.cc),
      bcc: arr(d.bcc),
      replyTo: arr(d.replyTo),
      references: arr(d.references),
      attachments: arr(d.attachments),
      warnings: arr(d.warnings),
    })),
  rawSource: (ref: M.MessageRef) => or<string>(MailService.RawSource(ref), ""),
  markRead: (refs: M.MessageRef[], seen: boolean) => none(MailService.MarkRead(refs, seen)),
  setFlagged: (refs: M.MessageRef[], flagged: boolean) => none(MailService.SetFlagged(refs, flagged)),
  delete: (refs: M.MessageRef[]) => none(MailService.Delete(refs)),
  move: (refs: M.MessageRef[], folderId: number) => none(MailService.Move(refs, folderId)),
  archive: (refs: M.MessageRef[]) => none(MailService.Archive(refs)),
  emptyTrash: (accountId: string, folderId: number) => none(MailService.EmptyTrash(accountId, folderId)),
  search: (req: M.SearchRequest) =>
    required("Search", MailService.Search(req), (r: M.SearchResult) => ({ ...r, items: arr(r.items) })),
  saveAttachment: (ref: M.PartRef) => or<string>(MailService.SaveAttachment(ref), ""),
  openAttachment: (ref: M.PartRef) => none(MailService.OpenAttachment(ref)),
  // The mail service resolves the logo from the sender's address itself.
  senderLogo: (address: string) =>
    or<M.SenderLogo>(MailService.SenderLogo(address), { domain: "", dataUrl: "", source: "" }),
};

export const composeApi = {
  prepare: (mode: string, ref: M.MessageRef) =>
    required("Prepare", ComposeService.Prepare(mode, ref), (r: M.ComposeRequest) => ({
      ...r,
      to: arr(r.to),
      cc: arr(r.cc),
      bcc: arr(r.bcc),
      attachments: arr(r.attachments),
      references: arr(r.references),
    })),
  pickAttachments: () => list(ComposeService.PickAttachments()),
  inspectFiles: (paths: string[]) => list(ComposeService.InspectFiles(paths)),
  send: (req: M.ComposeRequest) => required("Send", ComposeService.Send(req)),
  saveDraft: (req: M.ComposeRequest) => none(ComposeService.SaveDraft(req)),
  discardDraft: (ref: M.MessageRef) => none(ComposeService.DiscardDraft(ref)),
  // Removes the draft a request continues and every copy its saves left.
  discard: (req: M.ComposeRequest) => none(ComposeService.Discard(req)),
  // What the composer knows of each request id (sent, sending, failed, discarded).
  states: (requestIds: string[]) => list(ComposeService.States(requestIds)),
};

// A request id: a version 4 UUID.
export function newRequestId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c?.randomUUID) return c.randomUUID();
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (ch) => {
    const r = Math.floor(Math.random() * 16);
    return (ch === "x" ? r : 8 + (r % 4)).toString(16);
  });
}

// A new message from an account (or none) to the given addresses.
export function newComposeRequest(account: M.Account | null | undefined, to: string[] = []): M.ComposeRequest {
  return {
    requestId: newRequestId(),
    accountId: account?.id ?? "",
    mode: "new",
    from: { name: account?.displayName ?? "", address: account?.email ?? "" },
    to: to.map((address) => ({ name: "", address })),
    cc: [],
    bcc: [],
    subject: "",
    text: "",
    html: "",
    attachments: [],
    inReplyToId: "",
    references: [],
  };
}
