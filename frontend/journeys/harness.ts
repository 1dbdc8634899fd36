// The browser-test bench: per test file its own mail users, a test host on a
// scratch configuration directory, and Chromium with the viewport and touch
// options asked for. Page errors fail the test, and a failed test shows the
// page's console and the hosts' logs; everything started here is stopped by
// its pid.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, expect, type TestContext } from "vitest";
import { methodId, type BoundService } from "../src/lib/fnv";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export function env(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the journeys through ctest (label frontend)`);
  return v;
}

// One of the fixtures' env files: KEY=VALUE a line, the value taken literally.
export function fixtureEnv(kind: "dovecot" | "smtp"): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of readFileSync(join(env("ORVESTA_FIXTURES"), kind + ".env"), "utf8").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq > 0) out[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return out;
}

export interface MailUser {
  user: string;
  password: string;
}

export function mailctl(...args: string[]): string {
  const tool = fixtureEnv("dovecot").MAILCTL;
  // The fixture servers are shared with every other test of the run, so their
  // records can grow well past the default output buffer.
  return execFileSync(tool, args, { encoding: "utf8", env: process.env, maxBuffer: 1 << 29 });
}

// A fresh login on both servers, so parallel files keep to their own mail.
export function newUser(prefix: string): MailUser {
  const [user, password] = mailctl("newuser", prefix).trim().split(/\s+/);
  return { user, password };
}

// Process handling: stop by pid, never by name.
async function stopPid(child: ChildProcess, graceMs = 5000): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null || !child.pid) return;
  const exited = new Promise<void>((r) => child.once("exit", () => r()));
  child.stdin?.end();
  try {
    process.kill(child.pid, "SIGTERM");
  } catch {
    return;
  }
  const timer = new Promise<"late">((r) => setTimeout(() => r("late"), graceMs));
  if ((await Promise.race([exited, timer])) === "late") {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
    await exited;
  }
}

// Every host this file started, for the logs a failed test shows.
const started: TestHost[] = [];

export interface TestHost {
  url: string;
  origin: string;
  port: number;
  token: string;
  configDir: string;
  pid: number;
  stderr: () => string;
  // One bound call through the host's bridge, as the page makes it.
  call<T = unknown>(service: BoundService, method: string, ...args: unknown[]): Promise<T>;
  stop(): Promise<void>;
}

// A start takes about a second; a loaded machine and the sanitizers' build
// make it several.
const HOST_START_MS = 60_000;

// `wrapper`: a program that runs the test host (its path and arguments follow),
// e.g. inside a private session bus.
export async function startHost(
  opts: { configDir?: string; env?: Record<string, string>; wrapper?: string } = {},
): Promise<TestHost> {
  const configDir = opts.configDir ?? mkdtempSync(join(tmpdir(), "orvesta-journey-"));
  const hostArgs = ["--config", configDir, "--serve", env("ORVESTA_FRONTEND_DIST"), "--port", "0"];
  const [program, args] = opts.wrapper
    ? [opts.wrapper, [env("ORVESTA_TESTHOST"), ...hostArgs]]
    : [env("ORVESTA_TESTHOST"), hostArgs];
  // A wrapper starts processes of its own (a session bus, a keyring): it
  // leads a process group of its own, which `stop` ends as a whole.
  const grouped = !!opts.wrapper;
  const child = spawn(program, args, {
    detached: grouped,
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, HOME: configDir, XDG_CONFIG_HOME: join(configDir, "xdg-config"), XDG_CACHE_HOME: join(configDir, "xdg-cache"), ...opts.env },
  });
  let err = "";
  child.stderr!.on("data", (d: Buffer) => {
    err += d.toString();
    if (err.length > 200_000) err = err.slice(-100_000);
  });
  const first = await new Promise<string>((resolve, reject) => {
    const rl = createInterface({ input: child.stdout! });
    const t = setTimeout(() => reject(new Error(`test host did not print its address within ${HOST_START_MS} ms:\n` + err)), HOST_START_MS);
    rl.once("line", (line) => {
      clearTimeout(t);
      resolve(line);
    });
    child.once("exit", (code) => {
      clearTimeout(t);
      reject(new Error(`test host exited (${code}):\n${err}`));
    });
  });
  const info = JSON.parse(first) as { url: string; port: number; token: string };
  const origin = new URL(info.url).origin;
  let callN = 0;
  const host: TestHost = {
    ...info,
    origin,
    configDir,
    pid: child.pid!,
    stderr: () => err,
    async call<T>(service: BoundService, method: string, ...args: unknown[]): Promise<T> {
      const id = methodId(service, method);
      const res = await fetch(origin + "/_bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Orvesta-Token": info.token },
        body: JSON.stringify({ id, args, callId: "harness-" + ++callN }),
      });
      const reply = (await res.json()) as { result?: T; error?: unknown; message?: string };
      if ("result" in reply) return reply.result as T;
      throw Object.assign(new Error(`${service}.${method}: ${reply.message}`), { cause: reply.error });
    },
    async stop() {
      await stopPid(child);
      if (grouped) {
        try {
          process.kill(-child.pid!, "SIGKILL");
        } catch {
          // The wrapper ended everything it started.
        }
      }
      if (!opts.configDir) rmSync(configDir, { recursive: true, force: true });
    },
  };
  started.push(host);
  return host;
}

// The pids of the processes running with this HOME (a test host's, and
// whatever it or its wrapper started), read from /proc.
export function processesWithHome(home: string): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    let environ: string;
    try {
      environ = readFileSync(`/proc/${name}/environ`, "latin1");
    } catch {
      continue; // gone, or not ours
    }
    if (environ.split("\0").includes("HOME=" + home)) out.push(Number(name));
  }
  return out;
}

// An account on the fixtures' servers, added through the real Save call.
export async function addAccount(
  host: TestHost,
  user: MailUser,
  over: { name?: string; imapPort?: number; password?: string; position?: number; initialWindow?: number } = {},
): Promise<{ id: string; name: string }> {
  const dv = fixtureEnv("dovecot");
  const sm = fixtureEnv("smtp");
  const name = over.name ?? user.user;
  const input = {
    id: "",
    name,
    email: user.user + "@example.com",
    displayName: name,
    aliases: [],
    color: "",
    preset: "custom",
    imap: { host: dv.IMAP_HOST, port: over.imapPort ?? Number(dv.IMAP_PORT), security: "starttls", username: user.user },
    smtp: { host: sm.SMTP_HOST, port: Number(sm.SMTP_STARTTLS_PORT), security: "starttls", username: user.user },
    auth: "password",
    secretBackend: "",
    roles: { sent: "", drafts: "", trash: "", junk: "", archive: "" },
    skipSentAppend: false,
    initialWindow: over.initialWindow ?? 0,
    pollIntervalSec: 0,
    enabled: true,
    position: over.position ?? 0,
    createdAt: 0,
    imapPassword: over.password ?? user.password,
    smtpPassword: "",
  };
  const saved = await host.call<{ id: string; name: string }>("AccountService", "Save", input);
  return { id: saved.id, name: saved.name };
}

export interface BrowserOptions {
  viewport?: { width: number; height: number };
  hasTouch?: boolean;
  isMobile?: boolean;
  // Further command-line switches for the browser.
  args?: string[];
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  pageErrors: Error[];
  // What the context's pages wrote to their console, "type: text" a line.
  console: string[];
  close(): Promise<void>;
}

export async function openBrowser(opts: BrowserOptions = {}): Promise<Session> {
  // A browser server, so its process (and pid) is ours to stop.
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...(opts.args ?? [])] });
  const browser = await chromium.connect(server.wsEndpoint());
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    hasTouch: opts.hasTouch ?? false,
    isMobile: opts.isMobile ?? false,
  });
  const page = await context.newPage();
  const pageErrors: Error[] = [];
  page.on("pageerror", (e) => pageErrors.push(e));
  const lines: string[] = [];
  context.on("console", (m) => void lines.push(`${m.type()}: ${m.text()}`));
  return {
    browser,
    context,
    page,
    pageErrors,
    console: lines,
    async close() {
      const proc = server.process();
      await browser.close().catch(() => {});
      await server.close().catch(() => {});
      if (proc?.pid && proc.exitCode === null) {
        try {
          process.kill(proc.pid, "SIGKILL");
        } catch {
          // Already gone.
        }
      }
    },
  };
}

// The end of a journey file. The browser sessions `session()` gives are
// closed after each test where each test opens its own (`perTest`, which then
// forgets them), else after the file's last test; either way their pages must
// have thrown nothing, and `check` asks what else the file wants of that
// moment. A failed test shows the end of the sessions' consoles and of the
// logs of the hosts the file started. After the last test, `stop` ends what
// the file started (hosts, proxies), and then what was handed to the
// returned function, the latest first.
export function teardown(opts: {
  session: () => Session | readonly Session[] | null | undefined;
  perTest?: () => void;
  stop?: () => Promise<void>;
  check?: () => void;
}): (stop: () => Promise<void>) => void {
  const later: (() => Promise<void>)[] = [];
  const sessions = (): readonly Session[] => {
    const s = opts.session();
    return !s ? [] : "page" in s ? [s as Session] : (s as readonly Session[]);
  };
  const stopAll = async () => {
    await opts.stop?.();
    for (const stop of later.reverse()) await stop();
  };
  const close = async (): Promise<string[]> => {
    const open = sessions();
    const errors = open.flatMap((s) => s.pageErrors.map((e) => e.message));
    for (const s of open) await s.close();
    return errors;
  };
  const explainFailure = (ctx: TestContext) => {
    if (ctx.task.result?.state !== "fail") return;
    const tail = (text: string) => (text.length > 6000 ? "…" + text.slice(-6000) : text);
    const parts = sessions().map((s, i) => `page console ${i + 1}:\n${tail(s.console.join("\n")) || "(empty)"}`);
    for (const h of started) parts.push(`test host ${h.pid} log:\n${tail(h.stderr()) || "(empty)"}`);
    if (parts.length) console.error(`"${ctx.task.name}" failed; what the page and the host said:\n\n` + parts.join("\n\n"));
  };
  if (opts.perTest) {
    const forget = opts.perTest;
    afterEach(async (ctx) => {
      explainFailure(ctx);
      const errors = await close();
      forget();
      expect(errors).toEqual([]);
      opts.check?.();
    });
    afterAll(stopAll);
  } else {
    // The file's next tests share the page: a failed test's dialog must not
    // stay open in front of them.
    afterEach(async (ctx) => {
      explainFailure(ctx);
      if (ctx.task.result?.state !== "fail") return;
      for (const s of sessions()) await closeDialogs(s.page);
    });
    afterAll(async () => {
      const errors = await close();
      await stopAll();
      expect(errors).toEqual([]);
      opts.check?.();
    });
  }
  return (stop) => void later.push(stop);
}

// Escape, until no modal dialog or sheet is open (a few tries); the pages
// of a closed browser are skipped.
export async function closeDialogs(page: Page): Promise<void> {
  const open = () => page.locator('[aria-modal="true"]').count().catch(() => 0);
  for (let i = 0; i < 5 && (await open()) > 0; i++) {
    await page.keyboard.press("Escape").catch(() => {});
    await page.waitForFunction(() => !document.querySelector('[aria-modal="true"]'), null, { timeout: 2_000 }).catch(() => {});
  }
}

// A test host with an account of a new mail user (`prefix`) on the
// fixtures' servers; `fill` puts mail in the user's store before the account
// is added, so that its first sync finds it.
export async function hostWithAccount(
  prefix: string,
  opts: { fill?: (user: MailUser) => void; account?: Parameters<typeof addAccount>[2] } = {},
): Promise<{ host: TestHost; user: MailUser; account: { id: string; name: string } }> {
  const user = newUser(prefix);
  opts.fill?.(user);
  const host = await startHost();
  const account = await addAccount(host, user, opts.account);
  return { host, user, account };
}

// The promise's value, or a failure once `ms` have run out: a hang guard for
// a page that may lay out without end and so never answer at all.
export async function guarded<T>(what: string, p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const guard = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms)));
  try {
    return await Promise.race([p, guard]);
  } finally {
    clearTimeout(timer);
  }
}

// A port on loopback that nothing listens on.
export async function closedPort(): Promise<number> {
  const net = await import("node:net");
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const port = (srv.address() as { port: number }).port;
      srv.close(() => resolve(port));
    });
  });
}

export function statusBar(page: Page) {
  return page.locator("footer.statusbar");
}

// A TCP proxy in the journey process in front of a server: it can refuse new
// connections (and drop the open ones) or hold every chunk for a while.
export interface TcpProxy {
  port: number;
  mode(m: "pass" | "refuse" | { delayMs: number }): void;
  close(): Promise<void>;
}

export async function tcpProxy(targetHost: string, targetPort: number): Promise<TcpProxy> {
  const net = await import("node:net");
  let mode: "pass" | "refuse" | { delayMs: number } = "pass";
  const open = new Set<import("node:net").Socket>();
  const relay = (from: import("node:net").Socket, to: import("node:net").Socket) => {
    from.on("data", (chunk) => {
      const m = mode;
      if (typeof m === "object") {
        from.pause();
        setTimeout(() => {
          if (!to.destroyed) to.write(chunk);
          from.resume();
        }, m.delayMs);
      } else if (!to.destroyed) to.write(chunk);
    });
    from.on("end", () => to.end());
    from.on("error", () => to.destroy());
    from.on("close", () => to.destroy());
  };
  const srv = net.createServer((client) => {
    if (mode === "refuse") {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, targetHost);
    open.add(client);
    open.add(upstream);
    client.on("close", () => open.delete(client));
    upstream.on("close", () => open.delete(upstream));
    relay(client, upstream);
    relay(upstream, client);
  });
  await new Promise<void>((resolve, reject) => {
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => resolve());
  });
  return {
    port: (srv.address() as { port: number }).port,
    mode(m) {
      mode = m;
      if (m === "refuse") for (const s of open) s.destroy();
    },
    close() {
      for (const s of open) s.destroy();
      return new Promise((r) => srv.close(() => r()));
    },
  };
}
