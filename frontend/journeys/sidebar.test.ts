// The sidebar against the real engine: folder management checked on the
// server from outside, both search boxes (server, cache, waiting for pending
// changes) and the live account table. Two accounts of fresh users; the
// second one's IMAP runs through a proxy that can refuse or slow it.
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import {
  addAccount,
  fixtureEnv,
  mailctl,
  newUser,
  openBrowser,
  startHost,
  tcpProxy,
  teardown,
  type MailUser,
  type Session,
  type TcpProxy,
  type TestHost,
} from "./harness";
import { chooseFolder, deliver, eml } from "./mailfiles";

const LONG = 30_000;

let h: TestHost;
let session: Session;
let proxy: TcpProxy;
let alpha: MailUser;
let bravo: MailUser;
let alphaId = "";
let bravoId = "";
const dialogs: string[] = [];

// Mail that reaches the server from outside the client.
const fromOutside = (user: MailUser, subject: string, date?: Date) =>
  eml({ subject, date, from: "Someone Else <else@example.test>", to: `${user.user}@example.test`, text: "Delivered from outside." });

// The server's folder names, as another client sees them.
function serverTree(user: MailUser, subscribed = false): string[] {
  const out = mailctl("doveadm", "mailbox", "list", ...(subscribed ? ["-s"] : []), "-u", user.user);
  return out
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean)
    .sort();
}

const page = () => session.page;
const sidebar = () => page().locator("nav.sidebar");
const rowOf = (name: string) => sidebar().locator(".folder-row", { has: page().locator(".folder-name", { hasText: new RegExp("^" + escapeRe(name) + "$") }) });
const toasts = () => page().locator(".toasts");

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

async function folderNames(): Promise<string[]> {
  return sidebar().locator(".folder-tree .folder-name").allTextContents();
}

async function openAccount(name: string): Promise<void> {
  const back = sidebar().getByRole("button", { name: "Back to all accounts" });
  if (await back.count()) {
    if ((await sidebar().locator(".account-title").textContent())?.includes(name)) return;
    await back.click();
  }
  await sidebar().locator(".account-row", { hasText: name }).click();
  await expect.poll(() => sidebar().locator(".account-title").textContent()).toContain(name);
  await expect.poll(() => sidebar().locator(".folder-tree .folder-row").count(), { timeout: LONG }).toBeGreaterThan(1);
}

async function backToTable(): Promise<void> {
  const back = sidebar().getByRole("button", { name: "Back to all accounts" });
  if (await back.count()) await back.click();
  await expect.poll(() => sidebar().locator(".account-table").count()).toBe(1);
}

async function menuItem(folder: string, item: string): Promise<void> {
  await rowOf(folder).click({ button: "right" });
  await page().getByRole("menu", { name: folder + " actions" }).getByRole("menuitem", { name: item }).click();
}

async function toastSaying(text: string, timeout = LONG): Promise<void> {
  await expect.poll(() => toasts().textContent(), { timeout }).toContain(text);
}

async function dismissToasts(): Promise<void> {
  const close = toasts().getByRole("button", { name: "Dismiss" });
  while (await close.count()) await close.first().click();
}

async function refreshFolders(): Promise<void> {
  await sidebar().locator(".account-state-btn").click();
  await page().getByRole("menuitem", { name: "Refresh folders" }).click();
  await toastSaying("Refreshing folders…");
}

function nameDialog(title: string): Locator {
  return page().getByRole("dialog", { name: title });
}

beforeAll(async () => {
  alpha = newUser("sba");
  bravo = newUser("sbb");
  // Alpha: two old messages below a first-sync window of 50 over 300 messages.
  deliver(alpha.user, "INBOX", fromOutside(alpha, "Kestrel ledger 1987", new Date(Date.UTC(2001, 0, 5))));
  deliver(alpha.user, "INBOX", fromOutside(alpha, 'Note "quoted" \\back ø', new Date(Date.UTC(2001, 0, 6))));
  mailctl("seed", alpha.user, "-n", "300");
  mailctl("create", alpha.user, "Projects", "Projects/2024", "Projects/2024/Q1", "Old stuff", "Zeta");
  // Bravo: mail in three folders for the all-folder search.
  mailctl("seed", bravo.user, "-n", "12");
  mailctl("create", bravo.user, "Lists", "Receipts");
  mailctl("seed", bravo.user, "-m", "Receipts", "-n", "3", "--start", "100");
  mailctl("seed", bravo.user, "-m", "Lists", "-n", "3", "--start", "200");

  const dv = fixtureEnv("dovecot");
  proxy = await tcpProxy(dv.IMAP_HOST, Number(dv.IMAP_PORT));
  h = await startHost();
  alphaId = (await addAccount(h, alpha, { name: "Alpha", position: 0, initialWindow: 50 })).id;
  bravoId = (await addAccount(h, bravo, { name: "Bravo", position: 1, imapPort: proxy.port })).id;
  session = await openBrowser({ viewport: { width: 1400, height: 900 } });
  page().on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await page().goto(h.url);
  await sidebar().locator(".account-row").nth(1).waitFor({ timeout: LONG });
});

teardown({
  session: () => session,
  stop: async () => {
    await h?.stop();
    await proxy?.close();
  },
  check: () => expect(dialogs).toEqual([]),
});

describe("folder management, checked on the server", () => {
  it('creates "Work" and, with "New subfolder…", "Q2"; renames "Projects" with its subfolders; deletes an empty folder', async () => {
    await openAccount("Alpha");
    const before = serverTree(alpha);
    expect(before).toContain("Projects/2024/Q1");

    await sidebar().getByRole("button", { name: "Add folder" }).click();
    await nameDialog("Add folder").getByPlaceholder("Folder name").fill("Work");
    await nameDialog("Add folder").getByRole("button", { name: "Create" }).click();
    await toastSaying("Created folder Work");
    const withWork = [...before, "Work"].sort();
    expect(serverTree(alpha)).toEqual(withWork);
    expect(serverTree(alpha, true)).toEqual(expect.arrayContaining(["Work"]));
    await expect.poll(folderNames).toContain("Work");

    await dismissToasts();
    await menuItem("Work", "New subfolder…");
    await nameDialog("Add folder").getByPlaceholder("Folder name").fill("Q2");
    await nameDialog("Add folder").getByRole("button", { name: "Create" }).click();
    await toastSaying("Created folder Q2");
    const withQ2 = [...withWork, "Work/Q2"].sort();
    expect(serverTree(alpha)).toEqual(withQ2);
    expect(serverTree(alpha, true)).toEqual(expect.arrayContaining(["Work", "Work/Q2"]));
    await expect.poll(folderNames).toContain("Q2");

    await dismissToasts();
    await menuItem("Projects", "Rename…");
    const rename = nameDialog("Rename folder");
    await expect.poll(() => rename.textContent()).toContain("Its 2 subfolders move with it.");
    await rename.getByPlaceholder("Folder name").fill("Clients");
    await rename.getByRole("button", { name: "Save" }).click();
    await toastSaying("Renamed to Clients");
    const renamed = withQ2.map((n) => n.replace(/^Projects/, "Clients")).sort();
    expect(serverTree(alpha)).toEqual(renamed);
    expect(serverTree(alpha, true)).toEqual(expect.arrayContaining(["Clients", "Clients/2024", "Clients/2024/Q1"]));
    await expect.poll(folderNames).toEqual(expect.arrayContaining(["Clients", "2024", "Q1"]));
    expect(await folderNames()).not.toContain("Projects");

    await dismissToasts();
    await menuItem("Old stuff", "Delete…");
    const confirm = page().getByRole("alertdialog", { name: "Delete folder “Old stuff”?" });
    await expect.poll(() => confirm.textContent()).toContain("This can't be undone.");
    await confirm.getByRole("button", { name: "Delete" }).click();
    await toastSaying("Deleted folder Old stuff");
    expect(serverTree(alpha)).toEqual(renamed.filter((n) => n !== "Old stuff"));
    expect(serverTree(alpha, true)).not.toContain("Old stuff");
    await expect.poll(folderNames).not.toContain("Old stuff");
    await dismissToasts();
  });

  it("shows the server's refusals verbatim", async () => {
    await openAccount("Alpha");
    // Filled elsewhere after the app saw it empty.
    mailctl("create", alpha.user, "Drop");
    await refreshFolders();
    await expect.poll(folderNames, { timeout: LONG }).toContain("Drop");
    deliver(alpha.user, "Drop", fromOutside(alpha, "Dropped in from outside"));
    await dismissToasts();
    await menuItem("Drop", "Delete…");
    await page().getByRole("alertdialog", { name: "Delete folder “Drop”?" }).getByRole("button", { name: "Delete" }).click();
    await toastSaying('Couldn\'t delete “Drop”: "Drop" is not empty');
    expect(serverTree(alpha)).toContain("Drop");
    await dismissToasts();

    // A name taken elsewhere that the app does not know yet.
    mailctl("create", alpha.user, "Taken");
    await sidebar().getByRole("button", { name: "Add folder" }).click();
    const add = nameDialog("Add folder");
    await add.getByPlaceholder("Folder name").fill("Taken");
    await add.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => add.getByRole("alert").textContent(), { timeout: LONG }).toContain('A folder named "Taken" already exists');
    await add.getByRole("button", { name: "Cancel" }).click();

    // Deleted elsewhere, then renamed here.
    mailctl("delete", alpha.user, "Zeta");
    await menuItem("Zeta", "Rename…");
    const rename = nameDialog("Rename folder");
    await rename.getByPlaceholder("Folder name").fill("Zeta two");
    await rename.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => rename.getByRole("alert").textContent(), { timeout: LONG }).toContain("This folder no longer exists on the server");
    await rename.getByRole("button", { name: "Cancel" }).click();
    expect(serverTree(alpha)).not.toContain("Zeta two");
  });

  it("a server folder named like markup shows as text", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    mailctl("create", alpha.user, evil);
    await openAccount("Alpha");
    await refreshFolders();
    await expect.poll(folderNames, { timeout: LONG }).toContain(evil);
    expect(await sidebar().locator("img[src=x]").count()).toBe(0);
    await dismissToasts();
  });

  it('Move up survives a reload; "Reset order" gives the default order back', async () => {
    await openAccount("Alpha");
    const topLevel = async () => {
      const rows = sidebar().locator(".folder-tree .folder-row");
      const out: string[] = [];
      for (let i = 0; i < (await rows.count()); i++) {
        const r = rows.nth(i);
        const pad = await r.evaluate((el) => (el as HTMLElement).style.paddingLeft);
        if (pad === "14px") out.push((await r.locator(".folder-name").textContent()) ?? "");
      }
      return out;
    };
    const initial = await topLevel();
    const i = initial.indexOf("Work");
    expect(i).toBeGreaterThan(0);
    await sidebar().getByRole("button", { name: "Edit folders" }).click();
    await sidebar().getByRole("button", { name: "Move Work up", exact: true }).click();
    const moved = [...initial];
    [moved[i - 1], moved[i]] = [moved[i], moved[i - 1]];
    await expect.poll(topLevel).toEqual(moved);
    await sidebar().getByRole("button", { name: "Done" }).click();

    await page().reload();
    await openAccount("Alpha");
    await expect.poll(topLevel, { timeout: LONG }).toEqual(moved);

    await menuItem("Work", "Reset order");
    await toastSaying("Folders are back in the default order");
    await expect.poll(topLevel).toEqual(initial);
    await page().reload();
    await openAccount("Alpha");
    await expect.poll(topLevel, { timeout: LONG }).toEqual(initial);
    await dismissToasts();
  });
});

const messageList = () => page().locator(".message-list");
const listTitle = () => messageList().locator(".list-title").textContent();
const resultsText = () => messageList().textContent();
const searchShown = () => listTitle().then((t) => (t ?? "").startsWith("Search results"));

// The list renders only the rows near its viewport, so the results are read by
// scrolling through the list once: section headers and rows, in their order.
async function resultItems(): Promise<{ kind: "section" | "row"; text: string }[]> {
  return page().evaluate(async () => {
    const sc = document.querySelector<HTMLElement>(".message-list .list-scroll");
    if (!sc || !sc.querySelector(".msg-listbox")) return [];
    const settle = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 20))));
    const seen = new Map<number, { kind: "section" | "row"; text: string }>();
    const grab = () => {
      for (const el of sc.querySelectorAll<HTMLElement>(".msg-listbox > .section-header, .msg-listbox > .msg-row")) {
        const header = el.classList.contains("section-header");
        const text = el.querySelector(header ? ".section-name" : ".row-subject")?.textContent ?? "";
        seen.set(parseFloat(el.style.top), { kind: header ? "section" : "row", text });
      }
    };
    const start = sc.scrollTop;
    const step = Math.max(64, sc.clientHeight / 2);
    for (let y = 0, i = 0; i < 200; y += step, i++) {
      sc.scrollTop = y;
      await settle();
      grab();
      if (y + sc.clientHeight >= sc.scrollHeight) break;
    }
    sc.scrollTop = start;
    await settle();
    return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  });
}
const resultSubjects = () => resultItems().then((items) => items.filter((i) => i.kind === "row").map((i) => i.text));
const resultSections = () => resultItems().then((items) => items.filter((i) => i.kind === "section").map((i) => i.text));
const listBox = () => page().getByRole("searchbox", { name: "Search messages" });
const allBox = () => sidebar().getByRole("searchbox", { name: "Search all folders" });

describe("searching", () => {
  it("finds a message beyond the first-sync window on the server, and an awkward query", async () => {
    await openAccount("Alpha");
    await chooseFolder(page(), "Inbox");
    expect(await listBox().getAttribute("placeholder")).toBe("Search this folder");
    // The two old messages lie outside what the first sync fetched.
    const inbox = (await h.call<{ role: string; total: number; cached: number }[]>("MailService", "Folders", alphaId)).find((f) => f.role === "inbox")!;
    expect(inbox.total).toBe(302);
    expect(inbox.cached).toBeLessThanOrEqual(52);
    await listBox().fill("Kestrel ledger");
    await expect.poll(resultSubjects, { timeout: LONG }).toEqual(["Kestrel ledger 1987"]);
    expect(await messageList().locator(".list-note").allTextContents()).not.toEqual(expect.arrayContaining([expect.stringContaining("offline")]));
    await listBox().fill('"quoted" \\back ø');
    await listBox().press("Enter");
    await expect.poll(resultSubjects, { timeout: LONG }).toEqual(['Note "quoted" \\back ø']);
    await listBox().press("Escape");
    await expect.poll(searchShown).toBe(false);
  });

  it('"Search all folders" groups by folder in tree order, newest first; "x" shows the hint', async () => {
    await openAccount("Bravo");
    await allBox().fill("x");
    await allBox().press("Enter");
    await expect.poll(() => sidebar().locator(".search-hint").textContent()).toBe("Type at least 2 characters to search.");
    expect(await searchShown()).toBe(false);

    await allBox().fill("Seed message");
    await expect.poll(() => sidebar().locator(".search-hint").count()).toBe(0);
    await allBox().press("Enter");
    await expect.poll(() => resultSubjects().then((s) => s.length), { timeout: LONG }).toBe(18);
    expect(await listTitle()).toBe("Search results · all folders");
    const sections = await resultSections();
    const tree = (await folderNames()).filter((n) => sections.includes(n));
    expect(sections).toEqual(tree);
    expect(sections).toEqual(["Inbox", "Lists", "Receipts"]);
    const subjects = await resultSubjects();
    expect(subjects.slice(0, 12)).toEqual(Array.from({ length: 12 }, (_, k) => "Seed message " + (12 - k)));
    expect(subjects.slice(12, 15)).toEqual(["Seed message 202", "Seed message 201", "Seed message 200"]);
    expect(await listBox().inputValue()).toBe("Seed message");
    await sidebar().getByRole("button", { name: "Clear search" }).click();
    await expect.poll(searchShown).toBe(false);
  });

  it('with the server out of reach both boxes answer from the cache, "offline"; creating a folder is blocked', async () => {
    await openAccount("Bravo");
    await chooseFolder(page(), "Inbox");
    proxy.mode("refuse");
    await expect.poll(() => sidebar().locator(".account-state-btn").textContent(), { timeout: LONG }).toContain("Offline");

    await listBox().fill("Seed message");
    await listBox().press("Enter");
    await expect.poll(resultsText, { timeout: LONG }).toContain("offline Showing cached matches only");
    expect((await resultSubjects()).length).toBe(12);
    await listBox().press("Escape");

    await allBox().fill("Seed message");
    await allBox().press("Enter");
    await expect.poll(resultsText, { timeout: LONG }).toContain("offline Showing cached matches only");
    expect((await resultSubjects()).length).toBe(18);
    await sidebar().getByRole("button", { name: "Clear search" }).click();

    await sidebar().getByRole("button", { name: "Add folder" }).click();
    const add = nameDialog("Add folder");
    try {
      // Each attempt to reach the server shows the account "connecting" for a
      // moment, which blocks nothing: the note and the button are read
      // together, in one state of the dialog.
      const blocked = () =>
        add.evaluate((d) => [d.querySelector('[role="note"]')?.textContent?.trim() ?? "", (d.querySelector('button[type="submit"]') as HTMLButtonElement).disabled]);
      await expect
        .poll(blocked, { timeout: LONG })
        .toEqual(["This account is offline. New folders are created on the mail server, so try again once it is back online.", true]);
    } finally {
      await add.getByRole("button", { name: "Cancel" }).click();
    }

    proxy.mode("pass");
    await sidebar().locator(".account-state-btn").click();
    await page().getByRole("menuitem", { name: "Reconnect" }).click();
    await expect.poll(() => sidebar().locator(".account-state-btn").textContent(), { timeout: LONG }).toMatch(/Online|Syncing/);
  });

  it("deleting three messages over a slow line, then searching, waits for the deletion", async () => {
    await openAccount("Bravo");
    await chooseFolder(page(), "Inbox");
    await expect.poll(() => sidebar().locator(".account-state-btn").textContent(), { timeout: LONG }).toContain("Online");
    const folderId = await h.call<{ id: number; role: string }[]>("MailService", "Folders", bravoId).then((fs) => fs.find((f) => f.role === "inbox")!.id);
    proxy.mode({ delayMs: 700 });
    const refs = [10, 11, 12].map((uid) => ({ accountId: bravoId, folderId, uid }));
    const deleted = h.call("MailService", "Delete", refs);
    // The account shows its pending changes before the search starts.
    await expect.poll(() => sidebar().locator(".pending-chip").count(), { timeout: LONG }).toBe(1);
    await listBox().fill("Seed message");
    await listBox().press("Enter");
    await expect.poll(resultsText, { timeout: LONG }).toContain("The results will show when this is finished");
    await deleted;
    await expect.poll(() => resultSubjects().then((s) => s.length), { timeout: 60_000 }).toBe(9);
    expect(await resultSubjects()).not.toEqual(expect.arrayContaining(["Seed message 10"]));
    proxy.mode("pass");
    await listBox().press("Escape");
  });
});

describe("the account table stays live", () => {
  it("badges rise with mail delivered elsewhere; a muted account gets no toast", async () => {
    await backToTable();
    await dismissToasts();
    const badge = (name: string) =>
      sidebar()
        .locator(".account-row", { hasText: name })
        .locator(".badge")
        .textContent()
        .then((t) => Number(t ?? 0))
        .catch(() => 0);
    await sidebar().getByRole("switch", { name: "New mail alerts for Bravo" }).click();
    await toastSaying("New mail alerts off for Bravo");
    await dismissToasts();
    const a0 = await badge("Alpha");
    const b0 = await badge("Bravo");
    deliver(bravo.user, "INBOX", fromOutside(bravo, "Quiet arrival"));
    await expect.poll(() => badge("Bravo"), { timeout: 60_000 }).toBe(b0 + 1);
    deliver(alpha.user, "INBOX", fromOutside(alpha, "Loud arrival"));
    await expect.poll(() => badge("Alpha"), { timeout: 60_000 }).toBe(a0 + 1);
    await toastSaying("1 new message in Alpha · Loud arrival", 60_000);
    expect(await toasts().textContent()).not.toContain("Bravo");
  });

  it('a tree made elsewhere appears after " Refresh folders"', async () => {
    mailctl("create", bravo.user, "Made", "Made/Elsewhere");
    await openAccount("Bravo");
    await refreshFolders();
    await expect.poll(folderNames, { timeout: LONG }).toEqual(expect.arrayContaining(["Made", "Elsewhere"]));
    const made = rowOf("Elsewhere");
    expect(await made.evaluate((el) => (el as HTMLElement).style.paddingLeft)).toBe("28px");
  });
});
