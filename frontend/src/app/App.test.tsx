// @vitest-environment jsdom
// The application's start: what the list pane shows and asks for while the
// boot's reads are out, and the page's static first paint giving way.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { installTransport } from "../bridge/runtime";
import { mountPoint } from "../testing/dom";
import { methodId } from "../lib/fnv";
import { FakeTransport, account, deferred, folder, status, tick } from "../testing/fixtures";
import { App } from "./App";
import { createAppDeps } from "./deps";
import { createAppStore } from "../store/appStore";

const dom = mountPoint();
const LIST = methodId("MailService", "List");
const ACCOUNTS = methodId("AccountService", "List");

afterEach(() => {
  installTransport(null);
  document.getElementById("boot-shell")?.remove();
});

function start(active: string | null, statuses: () => unknown = () => [status("a", "online")]) {
  Object.defineProperty(window, "innerWidth", { value: 1280, configurable: true });
  const accounts = deferred<unknown>();
  const transport = new FakeTransport(
    new Map<number, (a: unknown[]) => unknown>([
      [methodId("AccountService", "Platform"), () => ({ os: "linux", mobile: false })],
      [methodId("AccountService", "SiteConfig"), () => null],
      [ACCOUNTS, () => accounts.promise],
      [methodId("AccountService", "Statuses"), statuses],
      [methodId("MailService", "Folders"), () => [folder("a", 4, "inbox", { total: 1 })]],
      [LIST, () => ({ items: [], nextCursor: "", serverHasMore: false, total: 0 })],
      [methodId("MailService", "SetViewedFolder"), () => null],
    ]),
  );
  installTransport(transport);
  const shell = document.createElement("div");
  shell.id = "boot-shell";
  document.body.appendChild(shell);
  const deps = createAppDeps(createAppStore(active));
  const lists = () => transport.calls.filter((c) => c.id === LIST).map((c) => c.args[0] as { accountId: string; folderId: number });
  const mount = () => act(() => dom.root.render(<App deps={deps} />));
  return { accounts, lists, deps, transport, mount };
}

describe("the start", () => {
  it.each([
    ["no active account stored", null],
    ["the active account stored", "a"],
  ])("%s: the list pane waits without a title or a list call, then opens the inbox once", async (_, active) => {
    const { accounts, lists, deps, mount } = start(active);
    mount();
    expect(document.getElementById("boot-shell")).toBeNull();
    await act(async () => {
      for (let i = 0; i < 5; i++) await tick();
    });
    expect(dom.host.querySelector(".list-waiting .list-skeleton")).not.toBeNull();
    expect(dom.host.querySelector(".list-title")?.textContent?.trim()).toBe("");
    expect(lists()).toEqual([]);
    await act(async () => {
      accounts.resolve([account("a")]);
      for (let i = 0; i < 10; i++) await tick();
    });
    expect(deps.store.getState().booted).toBe(true);
    expect(dom.host.querySelector(".list-waiting")).toBeNull();
    expect(dom.host.querySelector("h1.list-title")?.textContent).toBe("Inbox");
    expect(lists().map((r) => `${r.accountId}/${r.folderId}`)).toEqual(["a/4"]);
  });

  it("the events held since the page started are merged in one write", () => {
    const { deps, transport, mount } = start(null);
    for (const [id, state] of [["a", "connecting"], ["b", "online"], ["a", "online"]]) {
      transport.emit("mail:account-status", status(id, state));
    }
    let writes = 0;
    deps.store.subscribe(() => writes++);
    mount();
    expect(writes).toBe(1);
    expect(Object.values(deps.store.getState().statuses).map((st) => `${st.accountId} ${st.state}`)).toEqual(["a online", "b online"]);
  });

  it("a status the held events bring is not replaced by the boot's older read", async () => {
    const statuses = deferred<unknown>();
    const { accounts, deps, transport, mount } = start(null, () => statuses.promise);
    // The engine answered the read with "connecting", then went online and said so.
    transport.emit("mail:account-status", status("a", "online"));
    mount();
    await act(async () => {
      accounts.resolve([account("a", { status: status("a", "connecting") })]);
      statuses.resolve([status("a", "connecting")]);
      for (let i = 0; i < 10; i++) await tick();
    });
    expect(deps.store.getState().booted).toBe(true);
    expect(deps.store.getState().statuses.a.state).toBe("online");
  });
});
