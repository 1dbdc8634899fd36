// Test messages and the small servers the reader's journeys watch: a
// canary that counts every request it gets, and shell helpers for the
// fixtures' mailboxes and SMTP records.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { mailctl, type TestHost } from "./harness";

export interface Canary {
  url: string;
  hits: { path: string; headers: IncomingHttpHeaders }[];
  close(): Promise<void>;
}

const PNG_1x1 = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

export async function canary(): Promise<Canary> {
  const hits: Canary["hits"] = [];
  const srv: Server = createServer((req, res) => {
    hits.push({ path: req.url ?? "", headers: req.headers });
    if ((req.url ?? "").endsWith(".png")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(PNG_1x1);
    } else {
      res.writeHead(204);
      res.end();
    }
  });
  await new Promise<void>((r) => srv.listen(0, "127.0.0.1", () => r()));
  const port = (srv.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    hits,
    close: () => new Promise((r) => srv.close(() => r())),
  };
}

let n = 0;
export function eml(opts: {
  subject: string;
  from?: string;
  to?: string;
  cc?: string;
  html?: string;
  text?: string;
  date?: Date;
  related?: { cid: string; type: string; data: Buffer }[];
  attachments?: { name: string; type: string; data: Buffer }[];
}): string {
  const b = (k: string) => `b${k}-${++n}`;
  const head = [
    `From: ${opts.from ?? "Sender Person <sender@example.com>"}`,
    `To: ${opts.to ?? "me@example.com"}`,
    ...(opts.cc ? [`Cc: ${opts.cc}`] : []),
    `Subject: ${opts.subject}`,
    `Date: ${(opts.date ?? new Date()).toUTCString().replace("GMT", "+0000")}`,
    `Message-ID: <${Date.now()}.${++n}@journey.test>`,
    "MIME-Version: 1.0",
  ];
  const body64 = (d: Buffer) => d.toString("base64").replace(/.{76}/g, "$&\r\n");
  let part = opts.html
    ? `Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n${body64(Buffer.from(opts.html))}`
    : `Content-Type: text/plain; charset=utf-8\r\n\r\n${opts.text ?? "Hello."}`;
  if (opts.related?.length) {
    const rb = b("rel");
    part =
      `Content-Type: multipart/related; boundary="${rb}"\r\n\r\n--${rb}\r\n${part}\r\n` +
      opts.related
        .map((r) => `--${rb}\r\nContent-Type: ${r.type}\r\nContent-ID: <${r.cid}>\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n${body64(r.data)}\r\n`)
        .join("") +
      `--${rb}--`;
  }
  if (opts.attachments?.length) {
    const mb = b("mix");
    part =
      `Content-Type: multipart/mixed; boundary="${mb}"\r\n\r\n--${mb}\r\n${part}\r\n` +
      opts.attachments
        .map((a) => `--${mb}\r\nContent-Type: ${a.type}; name="${a.name}"\r\nContent-Disposition: attachment; filename="${a.name}"\r\nContent-Transfer-Encoding: base64\r\n\r\n${body64(a.data)}\r\n`)
        .join("") +
      `--${mb}--`;
  }
  return head.join("\r\n") + "\r\n" + part + "\r\n";
}

export function deliver(user: string, mailbox: string, message: string): void {
  const dir = mkdtempSync(join(tmpdir(), "orvesta-eml-"));
  const file = join(dir, "m.eml");
  writeFileSync(file, message);
  try {
    mailctl("append", user, mailbox, file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function uids(user: string, mailbox: string): number[] {
  return mailctl("uids", user, mailbox)
    .split("\n")
    .filter(Boolean)
    .map(Number);
}

// The flags of every message of the mailbox, as another client sees them.
export function flagsOf(user: string, mailbox: string): { uid: number; flags: string[] }[] {
  return mailctl("doveadm", "-f", "flow", "fetch", "-u", user, "uid flags", "mailbox", mailbox, "all")
    .split("\n")
    .map((line) => /^uid=(\d+) flags=(.*)$/.exec(line))
    .filter((m) => m !== null)
    .map((m) => ({ uid: Number(m[1]), flags: m[2].split(" ").filter(Boolean) }));
}

// Whether the message `uid` of the mailbox holds every one of `flags`.
export function hasFlags(user: string, mailbox: string, uid: number, ...flags: string[]): boolean {
  const held = flagsOf(user, mailbox).find((m) => m.uid === uid)?.flags ?? [];
  return flags.every((f) => held.includes(f));
}

// The subjects of the mailbox's messages, in UID order.
export function subjectsOf(user: string, mailbox: string): string[] {
  return mailctl("doveadm", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox, "all")
    .split("\n")
    .filter((l) => l.startsWith("hdr.subject:"))
    .map((l) => l.slice("hdr.subject:".length).trim());
}

export interface SmtpRecord {
  id: string;
  time: number;
  listener: string;
  rcpt_tos: string[];
  mail_from: string;
  data_b64: string;
}

// A recorded message's bytes, as text.
export const rawOf = (r: SmtpRecord): string => Buffer.from(r.data_b64, "base64").toString("latin1");

// The Subject header of a recorded message (its first line only).
export function subjectOf(r: SmtpRecord): string {
  const head = rawOf(r).split(/\r?\n\r?\n/, 1)[0];
  return /^Subject: *(.*)$/im.exec(head)?.[1] ?? "";
}

export function smtpRecords(): SmtpRecord[] {
  return mailctl("smtp-records")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as SmtpRecord);
}

export function recordsTo(address: string): SmtpRecord[] {
  return smtpRecords().filter((r) => r.rcpt_tos.some((t) => t.toLowerCase() === address.toLowerCase()));
}

export async function testControl(host: TestHost, path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(host.origin + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json", "X-Orvesta-Token": host.token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

export const opened = (host: TestHost) => testControl(host, "/_test/opened") as Promise<{ kind: string; target: string }[]>;
export const queueDialog = (host: TestHost, answer: unknown) => testControl(host, "/_test/dialog", answer);

const exactly = (text: string) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");

// Shows a folder as the user does: where the sidebar shows the account
// table, a click on the account's row (`account`, else the first) opens the
// account's page; then a click on the folder's row, and the list's title
// names it.
export async function chooseFolder(page: Page, name: string, account?: string): Promise<void> {
  const sidebar = page.locator("nav.sidebar");
  if (!(await sidebar.locator(".folder-tree").count())) {
    await sidebar.locator(".account-row", account ? { hasText: account } : {}).first().click();
  }
  await sidebar.locator(".folder-row", { has: page.locator(".folder-name", { hasText: exactly(name) }) }).click();
  await expect.poll(() => page.locator(".message-list .list-title").first().textContent(), { message: `the list showing ${name}` }).toBe(name);
}

// The list may still be filling when the row is clicked, so a row sorted in
// above it can move it away under the pointer: click again until the reader
// shows that message.
export async function openRow(page: Page, subject: string) {
  const row = page.locator(".msg-row", { hasText: subject });
  await row.waitFor({ timeout: 30_000 });
  const shown = page.locator(".reader-subject", { hasText: subject });
  for (let attempt = 1; ; attempt++) {
    await row.click();
    try {
      await shown.waitFor({ timeout: attempt < 3 ? 10_000 : 30_000 });
      return;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}
