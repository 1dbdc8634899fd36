// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppContext, createAppDeps, type AppDeps } from "../../app/context";
import { FolderReads } from "../../app/folderReads";
import { createAppStore } from "../../store/appStore";
import { account, folder, status } from "../../testing/fixtures";
import { AccountPage } from "../sidebar/Sidebar";
import { CreateFolderDialog } from "./FolderDialogs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let deps: AppDeps;

beforeEach(() => {
  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", [
    folder("a", 1, "inbox", { name: "INBOX", unseen: 3 }),
    folder("a", 2, "", { name: "Projects" }),
    folder("a", 3, "", { name: "<img src=x onerror=alert(1)>" }),
  ]);
  deps = { ...createAppDeps(store), folderReads: new FolderReads({ folders: async () => [] } as never) };
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const render = (el: React.ReactNode) =>
  act(() => root.render(<AppContext.Provider value={deps}>{el}</AppContext.Provider>));

function typeInto(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("create dialog", () => {
  it("names a Location that disappeared as a problem until another is chosen", () => {
    render(<CreateFolderDialog accountId="a" parentId={2} onClose={() => {}} />);
    const select = host.querySelector("select")!;
    expect(select.value).toBe("2");
    typeInto(host.querySelector("input")!, "Q2");
    expect(host.querySelector("[role=alert]")!.textContent).toBe("");
    // Projects is deleted elsewhere.
    act(() => deps.store.setFolders("a", [folder("a", 1, "inbox", { name: "INBOX" })]));
    expect(select.value).toBe("0");
    const alert = () => host.querySelector("[role=alert]")!.textContent;
    expect(alert()).toBe("The folder “Projects” no longer exists. Choose a Location.");
    act(() => {
      host.querySelector<HTMLButtonElement>("button[type=submit]")!.click();
    });
    expect(alert()).toBe("The folder “Projects” no longer exists. Choose a Location.");
    act(() => {
      select.value = "0";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(alert()).toBe("");
  });
});

describe("folder page", () => {
  it("shows server names as text, the unread badge and the tree rows", () => {
    render(<AccountPage accountId="a" mobile={false} active />);
    const rows = [...host.querySelectorAll(".folder-row")].map((r) => r.textContent);
    expect(rows).toEqual(["Inbox3", "<img src=x onerror=alert(1)>", "Projects"]);
    expect(host.querySelector("img")).toBeNull();
  });
});
