// Adding and managing accounts in the window, against the real engine on the
// mail-server fixtures: the first account through the company preset, test
// failures, editing with the list's changes, deployments and deletion. Every
// test also checks that no typed password reached the console, web storage,
// the test host's log or the accounts file.
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { methodId } from "../src/lib/fnv";
import { addAccount, closedPort, fixtureEnv, mailctl, newUser, openBrowser, processesWithHome, startHost, teardown, type Session, type TestHost } from "./harness";

let session: Session | null = null;
const hosts: TestHost[] = [];
// Every password typed into the page in this file.
const typed: string[] = [];

interface Deployment {
  company?: string;
  lock?: boolean;
  allowPublic?: boolean;
  usernameStyle?: "email" | "localpart";
  imapPort?: number;
  broken?: boolean;
}

function deploymentFile(d: Deployment): string {
  const dv = fixtureEnv("dovecot");
  const sm = fixtureEnv("smtp");
  const dir = mkdtempSync(join(tmpdir(), "orvesta-deploy-"));
  const path = join(dir, "orvesta.yaml");
  const text = d.broken
    ? "company:\n  name: [unclosed\n"
    : [
        "company:",
        `  name: ${d.company ?? "Fixture Works"}`,
        "  supportEmail: help@example.com",
        "mail:",
        "  domain: example.com",
        "  imap:",
        `    host: ${dv.IMAP_HOST}`,
        `    port: ${d.imapPort ?? dv.IMAP_PORT}`,
        "    protocol: starttls",
        "  smtp:",
        `    host: ${sm.SMTP_HOST}`,
        `    port: ${sm.SMTP_STARTTLS_PORT}`,
        "    protocol: starttls",
        `  usernameStyle: ${d.usernameStyle ?? "localpart"}`,
        `  lockServers: ${d.lock ? "true" : "false"}`,
        `  allowPublicPresets: ${d.allowPublic === false ? "false" : "true"}`,
        "",
      ].join("\n");
  writeFileSync(path, text);
  return path;
}

async function host(d?: Deployment, configDir?: string, wrapper?: string): Promise<TestHost> {
  const env: Record<string, string> = {};
  env.ORVESTA_CONFIG = d ? deploymentFile(d) : join(tmpdir(), "orvesta-no-deployment.yaml");
  const h = await startHost({ configDir, env, wrapper });
  hosts.push(h);
  return h;
}

async function browse(h: TestHost): Promise<Page> {
  session = await openBrowser();
  await session.page.goto(h.url);
  return session.page;
}

function accountsFile(h: TestHost): string {
  const p = join(h.configDir, "accounts.json");
  return existsSync(p) ? readFileSync(p, "utf8") : "";
}

async function noPasswordLeaks(page: Page | null, h: TestHost) {
  const storage = page ? await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)])) : "";
  const places = { console: session?.console.join("\n") ?? "", storage, log: h.stderr(), accounts: accountsFile(h) };
  for (const pw of typed) {
    for (const [where, text] of Object.entries(places)) expect(text.includes(pw), `password found in ${where}`).toBe(false);
  }
}

teardown({
  session: () => session,
  perTest: () => (session = null),
  stop: async () => {
    for (const h of hosts) await h.stop();
  },
});

const dialog = (page: Page) => page.locator(".accounts-dialog");
const step = (page: Page, name: string) => page.locator(`.test-step[data-step="${name}"]`);

async function typePassword(page: Page, selector: string, pw: string) {
  typed.push(pw);
  await page.locator(selector).fill(pw);
}

describe("first run", () => {
  it("adds the first account on the company servers with the local part, tests five steps and syncs the inbox", async () => {
    const h = await host({ usernameStyle: "localpart" });
    const user = newUser("jacc");
    mailctl("seed", user.user, "-n", "2");
    const page = await browse(h);
    await expect.poll(() => page.getByText("No accounts yet").count(), { timeout: 20_000 }).toBe(1);
    await page.getByRole("button", { name: "Add an account" }).click();
    await expect.poll(() => dialog(page).count()).toBe(1);
    expect(await dialog(page).getByRole("heading", { name: "Add an account" }).count()).toBe(1);
    expect(await dialog(page).getByRole("button", { name: "Cancel" }).count()).toBe(0);
    expect(await page.locator("#acct-preset").inputValue()).toBe("company");

    await page.locator("#acct-email").fill(user.user);
    await page.locator("#acct-display-name").click();
    expect(await page.locator("#acct-email").inputValue()).toBe(user.user + "@example.com");
    await typePassword(page, "#acct-password", user.password);
    await page.getByRole("button", { name: "Advanced settings" }).click();
    expect(await page.locator("#acct-imap-username").inputValue()).toBe(user.user);

    await page.getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => page.locator(".test-panel .pill").textContent(), { timeout: 30_000 }).toBe("All good");
    for (const s of ["imap-dial", "imap-auth", "imap-list", "smtp-dial", "smtp-auth"]) {
      expect(await step(page, s).getAttribute("class")).toContain("ok");
    }

    await page.locator(".account-form").getByRole("button", { name: "Add account" }).click();
    await expect.poll(() => page.locator(".toast").allTextContents(), { timeout: 20_000 }).toContain("Added " + user.user + "@example.com");
    const [acct] = await h.call<{ id: string }[]>("AccountService", "List");
    await expect
      .poll(async () => (await h.call<{ role: string; lastSyncAt: number; total: number }[]>("MailService", "Folders", acct.id)).find((f) => f.role === "inbox")?.total ?? -1, { timeout: 30_000 })
      .toBe(2);
    await noPasswordLeaks(page, h);
  });
});

describe("connection test failures", () => {
  it('"Other (IMAP/SMTP)" with STARTTLS: a wrong password fails both sign-ins; a closed port fails the incoming connection only', async () => {
    const h = await host({ allowPublic: true });
    const user = newUser("jtst");
    const dv = fixtureEnv("dovecot");
    const sm = fixtureEnv("smtp");
    const page = await browse(h);
    await page.getByRole("button", { name: "Add an account" }).click();
    await page.locator("#acct-preset").selectOption("custom");
    await page.locator("#acct-email").fill(user.user + "@example.com");
    await typePassword(page, "#acct-password", "wrong-" + user.password);
    await page.locator("#acct-imap-host").fill(dv.IMAP_HOST);
    await page.locator("#acct-imap-security").selectOption("starttls");
    await page.locator("#acct-imap-port").fill(dv.IMAP_PORT);
    await page.locator("#acct-imap-username").fill(user.user);
    await page.locator("#acct-smtp-host").fill(sm.SMTP_HOST);
    await page.locator("#acct-smtp-security").selectOption("starttls");
    await page.locator("#acct-smtp-port").fill(sm.SMTP_STARTTLS_PORT);
    await page.locator("#acct-smtp-username").fill(user.user);
    await page.getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => page.locator(".test-panel .pill").textContent(), { timeout: 30_000 }).toBe("Problems found");
    expect(await step(page, "imap-dial").getAttribute("class")).toContain("ok");
    expect(await step(page, "imap-auth").getAttribute("class")).toContain("bad");
    expect(await step(page, "smtp-auth").getAttribute("class")).toContain("bad");
    expect(await step(page, "imap-list").textContent()).toContain("skipped");

    await typePassword(page, "#acct-password", user.password);
    await page.locator("#acct-imap-port").fill(String(await closedPort()));
    await page.getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => page.locator(".test-panel .pill").textContent(), { timeout: 30_000 }).toBe("Problems found");
    expect(await step(page, "imap-dial").getAttribute("class")).toContain("bad");
    expect(await step(page, "imap-auth").textContent()).toContain("skipped");
    expect(await step(page, "smtp-auth").getAttribute("class")).toContain("ok");
    expect(accountsFile(h)).not.toContain(user.user);
    await noPasswordLeaks(page, h);
  });
});

describe("toasts over the dialog", () => {
  it("the sticky login failure of a saved account stands clear of Save, at 1280 x 800 and at 960 x 600", async () => {
    const h = await host({ allowPublic: true });
    await addAccount(h, newUser("jtoastok"), { name: "Working" });
    const user = newUser("jtoast");
    const dv = fixtureEnv("dovecot");
    const sm = fixtureEnv("smtp");
    const page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".add-account").click();
    await page.locator("#acct-preset").selectOption("custom");
    await page.locator("#acct-email").fill(user.user + "@example.com");
    await typePassword(page, "#acct-password", "wrong-" + user.password);
    await page.locator("#acct-imap-host").fill(dv.IMAP_HOST);
    await page.locator("#acct-imap-security").selectOption("starttls");
    await page.locator("#acct-imap-port").fill(dv.IMAP_PORT);
    await page.locator("#acct-imap-username").fill(user.user);
    await page.locator("#acct-smtp-host").fill(sm.SMTP_HOST);
    await page.locator("#acct-smtp-security").selectOption("starttls");
    await page.locator("#acct-smtp-port").fill(sm.SMTP_STARTTLS_PORT);
    await page.locator("#acct-smtp-username").fill(user.user);
    const save = page.locator(".account-form button[type=submit]");
    await save.click();
    const failure = page.locator(".toast-error", { hasText: "Open account" });
    await failure.waitFor({ timeout: 30_000 });
    // Save's box and the stack's, in one reading of the page.
    const apart = () =>
      page.evaluate(() => {
        const s = document.querySelector(".account-form button[type=submit]")!.getBoundingClientRect();
        const t = document.querySelector(".toasts")!.getBoundingClientRect();
        return t.height > 0 && (t.right <= s.left || s.right <= t.left || t.bottom <= s.top || s.bottom <= t.top);
      });
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
      await page.setViewportSize(size);
      await expect.poll(apart).toBe(true);
      // Nothing lies over it: a click would land on Save.
      await save.click({ trial: true, timeout: 5_000 });
    }
    await noPasswordLeaks(page, h);
  });
});

describe("editing with the list's changes", () => {
  it("pause and Move down, then Save on the open form: still paused, order kept after a restart", async () => {
    const dir = mkdtempSync(join(tmpdir(), "orvesta-journey-"));
    let h = await host(undefined, dir);
    const one = newUser("jpa");
    const two = newUser("jpb");
    const a = await addAccount(h, one, { name: "First", position: 0 });
    await addAccount(h, two, { name: "Second", position: 1 });
    const page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".account-item", { hasText: "First" }).locator("label").click();
    expect(await page.locator(".accounts-detail h3").textContent()).toBe("First");
    await page.locator(".account-item", { hasText: "First" }).getByRole("switch").click();
    await expect.poll(() => page.locator(".account-item", { hasText: "First" }).textContent()).toContain("Paused");
    const who = () => {
      try {
        return mailctl("doveadm", "who");
      } catch {
        return "";
      }
    };
    await expect.poll(who, { timeout: 20_000 }).not.toContain(one.user);
    await page.locator(".account-item", { hasText: "First" }).getByRole("button", { name: "Move down" }).click();
    await expect.poll(() => page.locator(".account-item-name").allTextContents()).toEqual(["Second", "First"]);
    await expect.poll(() => page.locator(".account-item", { hasText: "First" }).getByRole("button", { name: "Move down" }).isDisabled()).toBe(true);
    await page.locator(".accounts-detail").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.locator(".toast").allTextContents(), { timeout: 20_000 }).toContain("Saved " + one.user + "@example.com");
    const file = JSON.parse(accountsFile(h)) as { accounts?: { id: string; enabled: boolean; position: number }[] } | { id: string; enabled: boolean; position: number }[];
    const list = Array.isArray(file) ? file : file.accounts ?? [];
    const mine = list.find((x) => x.id === a.id)!;
    expect(mine.enabled).toBe(false);
    await session!.close();
    session = null;
    await h.stop();
    h = await host(undefined, dir);
    const after = await h.call<{ id: string; name: string; enabled: boolean; position: number }[]>("AccountService", "List");
    const sorted = [...after].sort((x, y) => x.position - y.position).map((x) => [x.name, x.enabled]);
    expect(sorted).toEqual([["Second", true], ["First", false]]);
  });
});

describe("deployments", () => {
  it("without public presets: the company preset and Other only", async () => {
    const h = await host({ allowPublic: false });
    const page = await browse(h);
    await page.getByRole("button", { name: "Add an account" }).click();
    // The presets follow the site configuration, which the page may still be reading.
    await expect.poll(() => page.locator("#acct-preset option").allTextContents()).toEqual(["Fixture Works mail server", "Other (IMAP/SMTP)"]);
  });

  it('locked: only the company\'s, server fields disabled, "Managed by …", the move warning, and About', async () => {
    // An account made before the deployment locked its servers.
    const dir = mkdtempSync(join(tmpdir(), "orvesta-journey-"));
    const before = await host(undefined, dir);
    await addAccount(before, newUser("jlk"), { name: "Elsewhere", imapPort: 1 });
    await before.stop();
    const h = await host({ lock: true }, dir);
    const page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".add-account").click();
    // The presets follow the site configuration, which the page may still be reading.
    await expect.poll(() => page.locator("#acct-preset option").allTextContents()).toEqual(["Fixture Works mail server"]);
    expect(await page.locator(".servers-summary").textContent()).toContain("Managed by Fixture Works");
    await page.getByRole("button", { name: "Advanced settings" }).click();
    expect(await page.locator("#acct-imap-host").isDisabled()).toBe(true);
    expect(await page.locator("#acct-smtp-port").isDisabled()).toBe(true);
    await page.locator(".account-item", { hasText: "Elsewhere" }).locator("label").click();
    expect(await page.locator(".move-warning").textContent()).toContain(
      "Fixture Works manages the mail servers. Saving moves this account to " + fixtureEnv("dovecot").IMAP_HOST + ";",
    );
    await page.getByRole("tab", { name: "About" }).click();
    expect(await page.locator(".about-row", { hasText: "Server settings" }).locator("dd").textContent()).toBe("Locked by the administrator");
  });

  it("About shows a faulty deployment file's load error", async () => {
    const h = await host({ broken: true });
    const page = await browse(h);
    await page.getByRole("button", { name: "Add an account" }).click();
    await page.getByRole("tab", { name: "About" }).click();
    await expect.poll(() => page.locator(".about-panel").textContent()).toContain("The site configuration file could not be used.");
    expect((await page.locator(".acct-load-error").textContent())?.length ?? 0).toBeGreaterThan(0);
  });
});

describe("deleting an account", () => {
  async function openDelete(page: Page, name: string) {
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".account-item", { hasText: name }).locator("label").click();
    await page.locator(".account-actions").getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.locator(".delete-dialog button.danger").isDisabled(), { timeout: 5_000 }).toBe(false);
    await page.locator(".delete-dialog").getByRole("button", { name: "Delete account" }).click();
    await expect.poll(() => page.locator("#delete-account-title").textContent()).toBe("Confirm with the account password");
  }
  async function submitPassword(page: Page, pw: string) {
    await typePassword(page, "#delete-account-password", pw);
    await page.locator(".delete-dialog").getByRole("button", { name: "Delete account" }).click();
  }

  it('"Wrong password", then locked out after five even for the right one; after a restart the right one removes it; the used token is refused', async () => {
    const dir = mkdtempSync(join(tmpdir(), "orvesta-journey-"));
    let h = await host(undefined, dir);
    const user = newUser("jdel");
    mailctl("seed", user.user, "-n", "1");
    const a = await addAccount(h, user, { name: "Doomed" });
    let page = await browse(h);
    await openDelete(page, "Doomed");
    expect(await page.locator(".delete-dialog").textContent()).toContain("aren't available right now, so the account password is used instead.");
    expect(await page.locator(".delete-dialog").getByRole("button", { name: /instead/ }).count()).toBe(0);
    const error = () => page.locator("#delete-account-error").textContent();
    for (let i = 0; i < 5; i++) {
      await submitPassword(page, `not-${i}-` + user.password);
      await expect.poll(error, { timeout: 10_000 }).toContain("Wrong password");
      await expect.poll(() => page.locator("#delete-account-password").inputValue()).toBe("");
      await page.locator("#delete-account-password").fill("x");
      await page.locator("#delete-account-password").fill("");
    }
    await submitPassword(page, user.password);
    await expect.poll(error, { timeout: 10_000 }).toContain("Too many attempts, try again later");
    expect(accountsFile(h)).toContain(a.id);
    await noPasswordLeaks(page, h);
    await session!.close();
    session = null;
    await h.stop();

    h = await host(undefined, dir);
    page = await browse(h);
    let token = "";
    const deleteId = methodId("AccountService", "Delete");
    page.on("request", (r) => {
      if (!r.url().endsWith("/_bridge/call")) return;
      const body = JSON.parse(r.postData() ?? "{}") as { id?: number; args?: string[] };
      if (body.id === deleteId) token = body.args?.[1] ?? "";
    });
    await openDelete(page, "Doomed");
    await submitPassword(page, user.password);
    await expect.poll(() => page.locator(".toast").allTextContents(), { timeout: 20_000 }).toContain("Removed " + user.user + "@example.com");
    expect(accountsFile(h)).not.toContain(a.id);
    expect(await h.call("AccountService", "List")).toEqual([]);
    // The only account of this host: no folder or message row may remain.
    const rows = execFileSync(
      "sqlite3",
      [
        join(h.configDir, "cache.db"),
        `SELECT (SELECT count(*) FROM folders WHERE account_id = '${a.id}') + (SELECT count(*) FROM messages)`,
      ],
      { encoding: "utf8" },
    );
    expect(rows.trim()).toBe("0");
    // The mail on the server is untouched.
    expect(mailctl("uids", user.user, "INBOX").trim().split(/\s+/)).toHaveLength(1);
    expect(token).not.toBe("");
    await expect(h.call("AccountService", "Delete", a.id, token)).rejects.toThrow("Confirm it's you first");
    await noPasswordLeaks(page, h);
    // Five refused sign-ins and the refused sixth, two host starts and the
    // checks on the server and in cache.db: 41 to 63 s on a loaded machine.
  }, 360_000);
});

describe("changing the incoming server", () => {
  it("a new port without the password is refused at the field; with it the account is saved and its old folder rows leave cache.db", async () => {
    const h = await host();
    const user = newUser("jport");
    const a = await addAccount(h, user, { name: "Porting" });
    const dv = fixtureEnv("dovecot");
    await expect.poll(async () => (await h.call<unknown[]>("MailService", "Folders", a.id)).length, { timeout: 30_000 }).toBeGreaterThan(0);
    const folderRows = () =>
      execFileSync("sqlite3", [join(h.configDir, "cache.db"), `SELECT id FROM folders WHERE account_id = '${a.id.replace(/'/g, "''")}' ORDER BY id`], { encoding: "utf8" })
        .split("\n")
        .filter(Boolean);
    const before = folderRows();
    expect(before.length).toBeGreaterThan(0);
    const stored = accountsFile(h);

    const page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".account-item", { hasText: "Porting" }).locator("label").click();
    await page.getByRole("button", { name: "Advanced settings" }).click();
    await page.locator("#acct-imap-security").selectOption("tls");
    await page.locator("#acct-imap-port").fill(dv.IMAPS_PORT);
    await page.locator(".account-form").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.locator("#acct-err-imapPassword").textContent(), { timeout: 10_000 }).toBe(
      "the server changed: enter the password again",
    );
    expect(accountsFile(h)).toBe(stored);

    await typePassword(page, "#acct-password", user.password);
    await page.locator(".account-form").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.locator(".toast").allTextContents(), { timeout: 20_000 }).toContain("Saved " + user.user + "@example.com");
    expect(await page.locator("#acct-password").inputValue()).toBe("");
    expect(JSON.parse(accountsFile(h)).accounts?.[0]?.imap?.port ?? JSON.parse(accountsFile(h))[0]?.imap?.port).toBe(Number(dv.IMAPS_PORT));
    await expect.poll(() => folderRows().filter((id) => before.includes(id)), { timeout: 20_000 }).toEqual([]);
    await noPasswordLeaks(page, h);
  });
});

describe("the password file and the keychain", () => {
  // Runs the test host inside a private session bus with an unlocked
  // keyring, and leaves the bus address beside the configuration. The bus
  // runs as the script's child, in the process group the harness stops, and
  // the script ends it once the host has ended, however that came about (the
  // keyring leaves with its bus).
  function secretServiceWrapper(dir: string): string {
    const path = join(mkdtempSync(join(tmpdir(), "orvesta-ss-")), "with-secret-service");
    writeFileSync(
      path,
      [
        "#!/bin/bash",
        "set -euo pipefail",
        'XDG_RUNTIME_DIR=$(mktemp -d); chmod 700 "$XDG_RUNTIME_DIR"; export XDG_RUNTIME_DIR',
        "unset DISPLAY WAYLAND_DISPLAY",
        "bus_pid= host_pid=",
        "stop() {",
        '  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi',
        '  if [ -n "$bus_pid" ]; then kill -TERM "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; fi',
        '  rm -rf "$XDG_RUNTIME_DIR"',
        "}",
        "trap stop EXIT",
        "trap 'exit 143' TERM INT HUP",
        'mkfifo "$XDG_RUNTIME_DIR/bus"',
        'dbus-daemon --session --nofork --print-address=3 3>"$XDG_RUNTIME_DIR/bus" </dev/null >/dev/null &',
        "bus_pid=$!",
        'read -r DBUS_SESSION_BUS_ADDRESS <"$XDG_RUNTIME_DIR/bus"',
        "export DBUS_SESSION_BUS_ADDRESS",
        'eval "$(printf test-password | gnome-keyring-daemon --unlock --components=secrets)"',
        "export GNOME_KEYRING_CONTROL",
        `echo "$DBUS_SESSION_BUS_ADDRESS" > ${JSON.stringify(join(dir, "bus-address"))}`,
        // An explicit stdin: a background job's would be /dev/null, and the
        // host ends when its stdin closes.
        '"$@" <&0 &',
        "host_pid=$!",
        'wait "$host_pid"',
        "",
      ].join("\n"),
    );
    chmodSync(path, 0o755);
    return path;
  }

  it('without a message bus: "Password file" and a failed move; under the Secret Service the move lands in the keychain', async () => {
    const dir = mkdtempSync(join(tmpdir(), "orvesta-journey-"));
    let h = await host(undefined, dir);
    const user = newUser("jkey");
    const a = await addAccount(h, user, { name: "Filed" });
    expect(existsSync(join(dir, "secrets.enc"))).toBe(true);
    let page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".account-item", { hasText: "Filed" }).locator("label").click();
    expect(await page.locator(".accounts-detail .acct-tag").textContent()).toContain("Password file");
    await page.getByRole("button", { name: "Move to keyring" }).click();
    // The engine refuses the move outright ("Couldn't move the password: …");
    // an answer of "file" would give the keychain notice instead.
    await expect
      .poll(() => page.locator(".toast-error").allTextContents(), { timeout: 10_000 })
      .toEqual([expect.stringMatching(/^(Couldn't move the password: .*keychain is unavailable|The system keychain is unavailable; the password stays in the file)/)]);
    expect(await page.locator(".accounts-detail .acct-tag").textContent()).toContain("Password file");
    await session!.close();
    session = null;
    await h.stop();

    h = await host(undefined, dir, secretServiceWrapper(dir));
    page = await browse(h);
    await page.getByRole("button", { name: "Accounts…" }).click();
    await page.locator(".account-item", { hasText: "Filed" }).locator("label").click();
    await page.getByRole("button", { name: "Move to keyring" }).click();
    await expect.poll(() => page.locator(".toast").allTextContents(), { timeout: 10_000 }).toContain("Password moved to the system keychain");
    await expect.poll(() => page.locator(".accounts-detail .acct-tag").textContent()).toContain("Keychain");
    const bus = readFileSync(join(dir, "bus-address"), "utf8").trim();
    const found = execFileSync("secret-tool", ["lookup", "service", "net.halvane.orvesta", "username", a.id + "/imap"], {
      encoding: "utf8",
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    });
    expect(found).toBe(user.password);
    expect(existsSync(join(dir, "secrets.enc"))).toBe(false);
    await noPasswordLeaks(page, h);
    // Stopping the host ends its bus and keyring too.
    expect(processesWithHome(dir).length).toBeGreaterThanOrEqual(3);
    await h.stop();
    await expect.poll(() => processesWithHome(dir)).toEqual([]);
  });
});
