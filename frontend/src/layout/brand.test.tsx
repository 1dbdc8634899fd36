// @vitest-environment jsdom
// The brand on the desktop sidebar and the phone's mailboxes title, and the
// phone's list screen with the list's search box.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { site } from "../features/accounts/testData";
import { MobileShell } from "../features/phone/MobileShell";
import { Sidebar } from "../features/sidebar/Sidebar";
import type { SiteConfig } from "../generated/models";
import { createAppStore } from "../store/appStore";
import { emptyFolderReads, mountPoint, testDeps } from "../testing/dom";
import { account, folder, status } from "../testing/fixtures";

const dom = mountPoint();

const LOGO = "data:image/png;base64,iVBORw0KGgo=";

function mount(siteConfig: SiteConfig | null, ui: "sidebar" | "phone") {
  localStorage.clear();
  const store = createAppStore(null);
  store.setSite(siteConfig);
  store.setAccounts([account("a", { name: "Work" })]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", [folder("a", 1, "inbox", { name: "INBOX", accountId: "a" })]);
  store.setBooted(true);
  dom.render(ui === "sidebar" ? <Sidebar /> : <MobileShell />, testDeps(store, { folderReads: emptyFolderReads() }));
}

const brandIn = (scope: string) => dom.host.querySelector<HTMLElement>(scope + " .shell-brand");

describe.each([
  ["the desktop sidebar", "sidebar", ".sidebar-head"],
  ["the phone's mailboxes title", "phone", ".screen-mailboxes .phone-title"],
] as const)("the brand on %s", (_, ui, scope) => {
  it.each([
    ["no site configuration", null, "Orvesta", null],
    ["a company without a logo", site({ companyName: "Acme", logoDataUrl: "" }), "Orvesta · Acme", null],
    ["a company with a logo", site({ companyName: " Acme ", logoDataUrl: LOGO }), "Orvesta · Acme", "Acme"],
  ])("with %s", (_, config, tooltip, alt) => {
    mount(config, ui);
    const brand = brandIn(scope)!;
    expect(brand).not.toBeNull();
    expect(brand.title).toBe(tooltip);
    expect(brand.querySelector(".brand-orve")!.textContent + brand.querySelector(".brand-sta")!.textContent!).toBe("Orvesta");
    expect(brand.querySelector(".shell-brand-by")!.textContent).toBe("by Halvane");
    const img = brand.querySelector("img");
    if (alt === null) {
      expect(img).toBeNull();
      return;
    }
    // Shown once it has loaded; one that fails to load stays hidden.
    expect(img!.getAttribute("src")).toBe(LOGO);
    expect(img!.alt).toBe(alt);
    expect(img!.hidden).toBe(true);
    act(() => void img!.dispatchEvent(new Event("load")));
    expect(img!.hidden).toBe(false);
    act(() => void img!.dispatchEvent(new Event("error")));
    expect(img!.hidden).toBe(true);
  });
});

describe("the phone's list screen", () => {
  it("shows the list's search box above the list", () => {
    mount(null, "phone");
    const list = dom.host.querySelector(".phone-screen.screen-list")!;
    const input = list.querySelector<HTMLInputElement>(".list-search input");
    expect(input).not.toBeNull();
    expect(list.querySelector(".list-pane")!.firstElementChild!.classList.contains("list-search")).toBe(true);
    expect(list.querySelector(".list-pane .message-list")).not.toBeNull();
  });
});
