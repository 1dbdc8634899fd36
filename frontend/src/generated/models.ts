// Stand-in for the generated record types: same names and shapes as the JSON
// the services write. Replaced by the generator's output.

export interface MailError { code: string; accountId?: string; message: string; retryable: boolean; field?: string }
export interface MessageRef { accountId: string; folderId: number; uid: number }
export interface PartRef extends MessageRef { part: string }
export interface ServerConfig { host: string; port: number; security: string; username: string }
export interface FolderRoles { sent: string; drafts: string; trash: string; junk: string; archive: string }
export interface AccountConfig {
  id: string; name: string; email: string; displayName: string; aliases: string[]; color: string;
  preset: string; imap: ServerConfig; smtp: ServerConfig; auth: string; secretBackend: string;
  roles: FolderRoles; skipSentAppend: boolean; initialWindow: number; pollIntervalSec: number;
  enabled: boolean; position: number; createdAt: number;
}
export interface AccountInput extends AccountConfig { imapPassword?: string; smtpPassword?: string }
export interface AccountStatus {
  accountId: string; state: string; error?: string; errorCode?: string; lastSyncAt: number;
  nextRetryAt: number; pendingOps: number; idleActive: boolean; capabilities: string[]; unreadInbox: number;
}
export interface Account extends AccountConfig { status: AccountStatus }
export interface PresetInfo {
  preset: string; label: string; imap: ServerConfig; smtp: ServerConfig; note: string; helpUrl: string;
  skipSentAppend: boolean; usernameIsEmail: boolean;
}
export interface SiteConfig {
  companyName: string; supportEmail: string; logoDataUrl: string; domain: string; imap: ServerConfig;
  smtp: ServerConfig; usernameStyle: string; lockServers: boolean; allowPublicPresets: boolean;
  pollIntervalSec: number; initialWindow: number; blockRemoteImages: boolean; senderLogos: boolean;
  source: string; loadError: string;
}
export interface Folder {
  id: number; accountId: string; name: string; delimiter: string; role: string; selectable: boolean;
  total: number; unseen: number; cached: number; uidValidity: number; floorUid: number; complete: boolean;
  lastSyncAt: number; syncing: boolean; syncError?: string; position: number; noInferiors?: boolean;
}
export interface Address { name: string; address: string }
export interface MessageSummary {
  key: string; accountId: string; folderId: number; uid: number; messageId: string; subject: string;
  from: Address; to: Address[]; date: number; internalDate: number; size: number; seen: boolean;
  flagged: boolean; answered: boolean; forwarded: boolean; draft: boolean; hasAttachments: boolean;
  snippet: string; pending: boolean; bodyCached: boolean;
}
export interface Attachment {
  part: string; filename: string; contentType: string; size: number; contentId?: string; inline: boolean; url: string;
}
export interface MessageDetail extends MessageSummary {
  cc: Address[]; bcc: Address[]; replyTo: Address[]; inReplyTo: string; references: string[]; text: string;
  html: string; hasBlockedRemote: boolean; remoteAllowed: boolean; attachments: Attachment[];
  warnings: string[]; listUnsubscribe?: string;
}
export interface FlagChange {
  uid: number; seen: boolean; flagged: boolean; answered: boolean; forwarded: boolean; draft: boolean; pending: boolean;
}
export interface ListRequest {
  accountId: string; folderId: number; cursor: string; limit: number; unreadOnly: boolean; flaggedOnly: boolean;
}
export interface ListPage { items: MessageSummary[]; nextCursor: string; serverHasMore: boolean; total: number }
export interface SearchRequest {
  accountId: string; folderId: number; text: string; from: string; subject: string; since: number;
  before: number; unreadOnly: boolean; flaggedOnly: boolean; limit: number; allFolders: boolean;
}
export interface SearchResult {
  items: MessageSummary[]; matchCount: number; truncated: boolean; offline: boolean; skipped?: number;
}
export interface ComposeAttachment { filename: string; contentType: string; size: number; path?: string; source?: PartRef }
export interface ComposeRequest {
  requestId: string; accountId: string; mode: string; inReplyTo?: MessageRef; draftRef?: MessageRef;
  from: Address; to: Address[]; cc: Address[]; bcc: Address[]; subject: string; text: string; html: string;
  attachments: ComposeAttachment[]; inReplyToId: string; references: string[];
}
export interface SendHandle { sendId: string; messageId: string }
export interface FoldersChanged { accountId: string }
export interface FolderCounts {
  accountId: string; folderId: number; total: number; unseen: number; cached: number; complete: boolean;
  syncing: boolean; syncError?: string;
}
export interface MessagesUpserted {
  accountId: string; folderId: number; role: string; reason: string; messages: MessageSummary[];
}
export interface MessagesRemoved { accountId: string; folderId: number; uids: number[]; all: boolean }
export interface FlagsChanged { accountId: string; folderId: number; changes: FlagChange[] }
export interface NewMail { accountId: string; folderId: number; count: number; preview: MessageSummary[] }
export interface SyncProgress {
  accountId: string; folderId: number; phase: string; done: number; total: number; error?: string;
}
export interface OpsProgress { accountId: string; pending: number; action?: string }
export interface ActionFailed {
  opId: number; accountId: string; kind: string; refs: MessageRef[]; message: string; code: string;
}
export interface SendProgress {
  sendId: string; requestId: string; accountId: string; phase: string; message: string; code?: string;
}
export interface SenderLogo { domain: string; dataUrl: string; source: string }
export interface TestStep { name: string; ok: boolean; detail: string; millis: number }
export interface TestResult {
  ok: boolean; steps: TestStep[]; capabilities: string[]; folders: string[]; detectedRoles: FolderRoles; smtpAuth: string[];
}
export interface DeleteAuth { token: string; expiresAt: number; method: string }
export interface DeviceAuthInfo { available: boolean; kind: string; reason?: string }
export interface PlatformInfo { os: string; mobile: boolean }
