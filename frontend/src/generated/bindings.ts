// Stand-in for the generated bindings: one function per bound method, calling
// the bridge by the method's id. Replaced by the generator's output.
import { callByID, type CancellablePromise } from "../bridge/runtime";
import type * as M from "./models";

export const AccountService = {
  List(): CancellablePromise<M.Account[] | null> { return callByID(1336190678); },
  Get(accountId: string): CancellablePromise<M.Account | null> { return callByID(3969294454, accountId); },
  Presets(): CancellablePromise<M.PresetInfo[] | null> { return callByID(1990575110); },
  SiteConfig(): CancellablePromise<M.SiteConfig | null> { return callByID(550836603); },
  Platform(): CancellablePromise<M.PlatformInfo | null> { return callByID(2412430401); },
  Statuses(): CancellablePromise<M.AccountStatus[] | null> { return callByID(1309332480); },
  Save(input: M.AccountInput): CancellablePromise<M.Account | null> { return callByID(3085988327, input); },
  DeviceAuthAvailable(): CancellablePromise<M.DeviceAuthInfo | null> { return callByID(1040111305); },
  AuthorizeDelete(accountId: string, password: string): CancellablePromise<M.DeleteAuth | null> { return callByID(1583258410, accountId, password); },
  Delete(accountId: string, token: string): CancellablePromise<void | null> { return callByID(2382207461, accountId, token); },
  SetEnabled(accountId: string, enabled: boolean): CancellablePromise<void | null> { return callByID(3681746487, accountId, enabled); },
  Reorder(accountIds: string[]): CancellablePromise<void | null> { return callByID(2422027385, accountIds); },
  Reconnect(accountId: string): CancellablePromise<void | null> { return callByID(2612719019, accountId); },
  MoveSecretsToKeyring(accountId: string): CancellablePromise<string | null> { return callByID(1810365678, accountId); },
  TestConnection(input: M.AccountInput): CancellablePromise<M.TestResult | null> { return callByID(1358097662, input); },
  OpenURL(link: string): CancellablePromise<void | null> { return callByID(3044355115, link); },
};

export const MailService = {
  Folders(accountId: string): CancellablePromise<M.Folder[] | null> { return callByID(417111375, accountId); },
  RefreshFolders(accountId: string): CancellablePromise<void | null> { return callByID(2917735186, accountId); },
  List(req: M.ListRequest): CancellablePromise<M.ListPage | null> { return callByID(3671353410, req); },
  Sync(accountId: string, folderId: number): CancellablePromise<void | null> { return callByID(986894197, accountId, folderId); },
  SetViewedFolder(accountId: string, folderId: number): CancellablePromise<void | null> { return callByID(301591806, accountId, folderId); },
  LoadOlder(accountId: string, folderId: number, count: number): CancellablePromise<number | null> { return callByID(3246507072, accountId, folderId, count); },
  SenderLogo(address: string): CancellablePromise<M.SenderLogo | null> { return callByID(1847129196, address); },
  CreateFolder(accountId: string, parentId: number, name: string): CancellablePromise<M.Folder | null> { return callByID(2103286554, accountId, parentId, name); },
  RenameFolder(accountId: string, folderId: number, name: string): CancellablePromise<M.Folder | null> { return callByID(2047748916, accountId, folderId, name); },
  DeleteFolder(accountId: string, folderId: number): CancellablePromise<void | null> { return callByID(3005009233, accountId, folderId); },
  ReorderFolders(accountId: string, folderIds: number[]): CancellablePromise<void | null> { return callByID(1979504962, accountId, folderIds); },
  ResetFolderOrder(accountId: string): CancellablePromise<void | null> { return callByID(2964794123, accountId); },
  Open(ref: M.MessageRef, allowRemote: boolean): CancellablePromise<M.MessageDetail | null> { return callByID(2608202966, ref, allowRemote); },
  RawSource(ref: M.MessageRef): CancellablePromise<string | null> { return callByID(566409285, ref); },
  MarkRead(refs: M.MessageRef[], seen: boolean): CancellablePromise<void | null> { return callByID(820903339, refs, seen); },
  SetFlagged(refs: M.MessageRef[], flagged: boolean): CancellablePromise<void | null> { return callByID(1123959628, refs, flagged); },
  Delete(refs: M.MessageRef[]): CancellablePromise<void | null> { return callByID(3459326545, refs); },
  EmptyTrash(accountId: string, folderId: number): CancellablePromise<void | null> { return callByID(2055827735, accountId, folderId); },
  Move(refs: M.MessageRef[], folderId: number): CancellablePromise<void | null> { return callByID(3921515107, refs, folderId); },
  Archive(refs: M.MessageRef[]): CancellablePromise<void | null> { return callByID(2530857380, refs); },
  Search(req: M.SearchRequest): CancellablePromise<M.SearchResult | null> { return callByID(3626241142, req); },
  SaveAttachment(ref: M.PartRef): CancellablePromise<string | null> { return callByID(68684830, ref); },
  OpenAttachment(ref: M.PartRef): CancellablePromise<void | null> { return callByID(2810859251, ref); },
};

export const ComposeService = {
  Prepare(mode: string, ref: M.MessageRef): CancellablePromise<M.ComposeRequest | null> { return callByID(3950069328, mode, ref); },
  PickAttachments(): CancellablePromise<M.ComposeAttachment[] | null> { return callByID(3975440262); },
  InspectFiles(paths: string[]): CancellablePromise<M.ComposeAttachment[] | null> { return callByID(720609098, paths); },
  Send(req: M.ComposeRequest): CancellablePromise<M.SendHandle | null> { return callByID(1110788947, req); },
  SaveDraft(req: M.ComposeRequest): CancellablePromise<void | null> { return callByID(300905719, req); },
  DiscardDraft(ref: M.MessageRef): CancellablePromise<void | null> { return callByID(328884764, ref); },
};

export const ComposeMode = {
  ComposeNew: "new",
  ComposeReply: "reply",
  ComposeReplyAll: "replyAll",
  ComposeForward: "forward",
  ComposeDraft: "draft",
} as const;

export const FolderRole = {
  RoleNone: "",
  RoleInbox: "inbox",
  RoleSent: "sent",
  RoleDrafts: "drafts",
  RoleTrash: "trash",
  RoleJunk: "junk",
  RoleArchive: "archive",
  RoleAll: "all",
} as const;

export interface EventPayloads {
  "mail:account-status": M.AccountStatus;
  "mail:folders-changed": M.FoldersChanged;
  "mail:folder-counts": M.FolderCounts;
  "mail:messages-upserted": M.MessagesUpserted;
  "mail:messages-removed": M.MessagesRemoved;
  "mail:flags-changed": M.FlagsChanged;
  "mail:new-mail": M.NewMail;
  "mail:sync-progress": M.SyncProgress;
  "mail:send-progress": M.SendProgress;
  "mail:action-failed": M.ActionFailed;
  "mail:sender-logo": M.SenderLogo;
  "mail:ops-progress": M.OpsProgress;
}
