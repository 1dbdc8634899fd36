// Dialogs driven from the keyboard in Chromium, against the real engine: a
// held Enter (the browser's own key auto-repeat) on the delete-folder
// confirmation, Tab inside it and the focus after it; Escape on the accounts
// dialog after a Save. What the server holds is checked from outside.
import { beforeAll, describe, expect, it } from "vitest";
import { hostWithAccount, mailctl, openBrowser, teardown, type MailUser, type Session, type TestHost } from "./harness";

const LONG = 30_000;

let h: TestHost;
let session: Session;
let user: MailUser;

const page = () => session.page;
const sidebar = () => page().locator("nav.sidebar");
const confirm = () => page().getByRole("alertdialog", { name: "Delete folder “Keep me”?" });

function serverFolders(): string[] {
  return mailctl("doveadm", "mailbox", "list", "-u", user.user)
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
}

// The focused element: its id, its text and whether it lies in an alert dialog.
function focused() {
  return page().evaluate(() => {
    const a = document.activeElement as HTMLElement | null;
    return { id: a?.id ?? "", text: a?.textContent?.trim() ?? "", inDialog: !!a?.closest("[role=alertdialog]") };
  });
}

async function rowOf(name: string) {
  const row = sidebar().locator(".folder-row", { has: page().locator(".folder-name", { hasText: new RegExp("^" + name + "$") }) });
  await row.waitFor({ timeout: LONG });
  return row;
}

// Opens the folder's menu from the keyboard and puts the focus on "Delete…".
async function focusDeleteItem(name: string): Promise<void> {
  await (await rowOf(name)).focus();
  await page().keyboard.press("Shift+F10");
  const menu = page().getByRole("menu", { name: name + " actions" });
  await menu.waitFor();
  for (let i = 0; i < 12 && (await focused()).text !== "Delete…"; i++) await page().keyboard.press("ArrowDown");
  expect((await focused()).text).toBe("Delete…");
}

beforeAll(async () => {
  ({ host: h, user } = await hostWithAccount("dlg", {
    fill: (u) => mailctl("create", u.user, "Keep me"),
    account: { name: "Dana" },
  }));
  session = await openBrowser();
  await page().goto(h.url);
  await sidebar().locator(".account-row", { hasText: "Dana" }).click();
  await rowOf("Keep me");
});

teardown({ session: () => session, stop: async () => await h?.stop() });

describe("the delete-folder confirmation from the keyboard", () => {
  it("a held Enter never confirms; Tab stays inside; Escape and Cancel give the focus back to the folder row", async () => {
    expect(serverFolders()).toContain("Keep me");
    const rowId = await (await rowOf("Keep me")).getAttribute("id");
    expect(rowId).toMatch(/^folder-row-\d+$/);

    await focusDeleteItem("Keep me");
    // The press that chooses "Delete…" stays down: the browser repeats it
    // (keydown with repeat set, and its keypress) on whatever has the focus.
    await page().keyboard.down("Enter");
    await confirm().waitFor();
    for (let i = 0; i < 20; i++) await page().keyboard.down("Enter");
    await page().keyboard.up("Enter");
    // Enough time for a delete that was started to reach the server.
    await page().waitForTimeout(1500);
    expect(serverFolders()).toContain("Keep me");
    expect(await confirm().count()).toBe(1);
    expect(await confirm().getByRole("button", { name: "Delete" }).isEnabled()).toBe(true);

    const stops: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page().keyboard.press("Tab");
      const f = await focused();
      expect(f.inDialog).toBe(true);
      stops.push(f.text);
    }
    expect(stops).toEqual(["Cancel", "Delete", "Cancel", "Delete"]);
    await page().keyboard.press("Shift+Tab");
    expect((await focused()).text).toBe("Cancel");

    await page().keyboard.press("Escape");
    await expect.poll(() => confirm().count()).toBe(0);
    expect((await focused()).id).toBe(rowId);

    await focusDeleteItem("Keep me");
    await page().keyboard.press("Enter");
    await confirm().getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => confirm().count()).toBe(0);
    expect((await focused()).id).toBe(rowId);
    expect(serverFolders()).toContain("Keep me");

    // A fresh Enter on the dialog confirms.
    await focusDeleteItem("Keep me");
    await page().keyboard.press("Enter");
    await confirm().waitFor();
    await page().keyboard.press("Enter");
    await expect.poll(serverFolders, { timeout: LONG }).not.toContain("Keep me");
    await expect.poll(() => confirm().count(), { timeout: LONG }).toBe(0);
  });
});

describe("the accounts dialog after a Save", () => {
  it("keeps the focus inside, so Escape still closes it", async () => {
    await page().getByRole("button", { name: "Accounts…" }).click();
    const dialog = page().getByRole("dialog", { name: "Accounts" });
    await dialog.waitFor();
    await dialog.locator(".account-item", { hasText: "Dana" }).locator("label").click();
    await dialog.locator(".account-form").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page().locator(".toast").allTextContents(), { timeout: LONG }).toContain("Saved " + user.user + "@example.com");
    const inside = await page().evaluate(() => !!document.activeElement?.closest("[role=dialog]"));
    expect(inside).toBe(true);
    await page().keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  });
});
